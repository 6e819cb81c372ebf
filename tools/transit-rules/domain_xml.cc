#include "domain_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>

#include "text/text.h"

namespace vux::transit {

namespace {

bool named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

std::string content(const xmlNode* n) {
  std::unique_ptr<xmlChar, decltype(xmlFree)> c(xmlNodeGetContent(n), xmlFree);
  return c ? std::string(reinterpret_cast<const char*>(c.get())) : std::string();
}

// An attribute's value; empty when it is absent.
std::string property(const xmlNode* n, const char* name) {
  std::unique_ptr<xmlChar, decltype(xmlFree)> v(xmlGetProp(n, BAD_CAST name), xmlFree);
  return v ? std::string(reinterpret_cast<const char*>(v.get())) : std::string();
}

// Keeps the first error: later ones tend to be consequences ("premature end of data").
void keepFirst(void* ctx, xmlErrorPtr err) {
  auto* first = static_cast<std::string*>(ctx);
  if (!first->empty() || err == nullptr || err->level < XML_ERR_ERROR || err->message == nullptr) {
    return;
  }
  *first = "line " + std::to_string(err->line) + ": " + std::string(text::trimSpace(err->message));
}

}  // namespace

Result<DomainXml> parseDomainXml(std::string_view xml) {
  // libvirt's domain XML never has a document type declaration. Without one there is no
  // entity to declare, so nothing can expand into gigabytes or name a file to read: a
  // DTD is refused before the parser sees a byte.
  if (xml.find("<!DOCTYPE") != std::string_view::npos ||
      xml.find("<!ENTITY") != std::string_view::npos) {
    return fail(
        "the domain XML carries a document type declaration (<!DOCTYPE), which "
        "libvirt's never does");
  }
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                    xmlFreeParserCtxt);
  if (!ctxt) return fail("cannot make an XML parser");
  // No entity expansion, no DTD, no network: the input is data. The error handler is
  // libxml2's per-thread one, set for this parse only.
  const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING;
  std::string firstError;
  xmlSetStructuredErrorFunc(&firstError, keepFirst);
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "domain.xml", nullptr,
                        options),
      xmlFreeDoc);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (!doc || !ctxt->wellFormed)
    return fail(firstError.empty() ? "not well-formed XML" : firstError);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !named(root, "domain")) return fail("the root element is not <domain>");
  DomainXml d;
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (named(n, "name")) d.name = content(n);
    if (!named(n, "devices")) continue;
    for (const xmlNode* dev = n->children; dev != nullptr; dev = dev->next) {
      if (!named(dev, "interface")) continue;
      std::vector<std::string> targets;
      std::string mac;
      bool anyTarget = false;
      for (const xmlNode* t = dev->children; t != nullptr; t = t->next) {
        if (named(t, "mac") && mac.empty()) mac = property(t, "address");
        if (!named(t, "target")) continue;
        anyTarget = true;
        std::string name = property(t, "dev");
        if (name.starts_with("tap")) {
          targets.push_back(std::move(name));
        } else {
          d.uncounted.push_back(name.empty() ? "-" : std::move(name));
        }
      }
      if (!anyTarget) d.uncounted.emplace_back("-");
      // libvirt writes <mac> before <target>, but the order is not the XML's to fix.
      for (std::string& tap : targets) d.taps.push_back({std::move(tap), mac});
    }
  }
  return d;
}

}  // namespace vux::transit
