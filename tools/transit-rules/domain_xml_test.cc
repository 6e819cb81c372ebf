#include "domain_xml.h"

#include <gtest/gtest.h>

namespace vux::transit {
namespace {

// Shaped as libvirt's live XML of a running domain (trimmed): taps and other devices,
// a target outside <interface>, entities in names.
const char* kLive = R"(<domain type='kvm' id='3'>
  <name>web &amp; db</name>
  <uuid>1b4e28ba-2fa1-11d2-883f-0016d3cca427</uuid>
  <devices>
    <disk type='file' device='disk'><target dev='vda' bus='virtio'/></disk>
    <interface type='bridge'>
      <mac address='52:54:00:6b:3c:58'/>
      <source bridge='br0'/>
      <target dev='tapab12-0'/>
      <model type='virtio'/>
      <alias name='net0'/>
    </interface>
    <interface type='network'><source network='default'/><target dev='vnet7'/></interface>
    <interface type='ethernet'><target dev='tapab12-1' managed='no'/></interface>
    <interface type='ethernet'><target dev='tapab12-2'/><mac address='52:54:00:AA:00:02'/></interface>
    <!-- <interface><target dev='tapcomment-0'/></interface> -->
  </devices>
</domain>
)";

// Each tap with the MAC address of its own interface, as written (checked later); none
// where the interface has no <mac>, whichever comes first in the element.
TEST(DomainXml, TakesTheTapsOfTheInterfacesWithTheirMacs) {
  auto got = parseDomainXml(kLive);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->name, "web & db");
  EXPECT_EQ(got->taps, (std::vector<TapNic>{{"tapab12-0", "52:54:00:6b:3c:58"},
                                            {"tapab12-1", ""},
                                            {"tapab12-2", "52:54:00:AA:00:02"}}));

  auto none = parseDomainXml("<domain><name>x</name><devices/></domain>");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->taps.empty());
}

TEST(DomainXml, MalformedOrForeignInputIsAnError) {
  const char* bad[] = {
      "",
      "<domain><name>x</name><devices><interface><target dev='tap1-0'/></devices></domain>",
      "<domain><devices><interface><target dev='tap1-0'></interface></devices></domain>",
      "<domain>",
      "<network><name>default</name></network>",
      "<domain/><domain/>",
  };
  for (const char* xml : bad) {
    auto got = parseDomainXml(xml);
    EXPECT_FALSE(got.ok()) << xml;
    EXPECT_FALSE(got.error().empty()) << xml;
  }
  // An external entity is never fetched.
  auto ext = parseDomainXml(
      "<!DOCTYPE d [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><domain><name>&x;</name></domain>");
  EXPECT_TRUE(!ext || ext->name.find("root") == std::string::npos);
  // An entity without a declaration is not expanded either (no DTD may declare one).
  auto undeclared = parseDomainXml("<domain><name>&x;</name></domain>");
  EXPECT_FALSE(undeclared.ok());
  auto cut = parseDomainXml("<domain><name>x</name>\n<devices>");
  EXPECT_TRUE(cut.error().starts_with("line 2: ")) << cut.error();
  // The first error names the cause, not its consequences.
  auto mismatch = parseDomainXml("<domain>\n<devices><interface></devices>\n</domain>");
  EXPECT_EQ(mismatch.error(),
            "line 2: Opening and ending tag mismatch: interface line 2 and devices");
}

// libvirt's XML never carries a DTD; one is refused at once, before any entity could be
// declared and expanded (a 230 KB document of nested references once took 3.9 GB).
TEST(DomainXml, RefusesADocumentTypeDeclaration) {
  std::string laughs = "<?xml version='1.0'?>\n<!DOCTYPE domain [\n<!ENTITY a0 'lol'>\n";
  for (int i = 1; i < 40; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " '";
    for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "'>\n";
  }
  laughs += "]>\n<domain><name>&a39;</name><devices/></domain>\n";
  const std::string cases[] = {
      laughs,
      "<!DOCTYPE domain><domain><name>x</name></domain>",
      "<!DOCTYPE domain SYSTEM 'http://127.0.0.1:1/d.dtd'><domain><name>x</name></domain>",
      // Split from its DOCTYPE by a comment, still refused.
      "<!-- x --><!DOCTYPE domain [ <!ENTITY e 'tap1-0'> ]><domain/>",
  };
  for (const std::string& xml : cases) {
    auto got = parseDomainXml(xml);
    ASSERT_FALSE(got.ok()) << xml.substr(0, 60);
    EXPECT_NE(got.error().find("document type declaration"), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace vux::transit
