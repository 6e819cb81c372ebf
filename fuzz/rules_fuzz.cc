// The rules tool's parsers, chosen by the first byte: the chain listing, the domain XML a
// hook is handed, and the cutting of a batched virsh output into its domains' sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain_xml.h"
#include "json/tree.h"
#include "rules.h"

namespace tr = vux::transit;

namespace {

// A listing the JSON reader refuses yields no rules; a plan against no taps deletes
// exactly the rules this tool made that have a handle, and no other: never "handle 0",
// which nft takes for the whole chain.
void chain(std::string_view in) {
  auto listing = tr::decodeChain(in);
  if (!listing) return;
  if (!vux::json::parseTree(in).ok()) std::abort();
  tr::Settings settings;
  settings.uplinks = {"uplink0"};
  size_t made = 0;
  for (const auto& r : *listing) {
    made += tr::madeByTool(r, settings.uplinks) && r.handle != 0 ? 1 : 0;
  }
  auto plan = tr::planSync({}, *listing, true, settings);
  if (plan.deleted != made || plan.added != 0) std::abort();
  for (const auto& line : plan.script) {
    if (line.ends_with(" handle 0")) std::abort();
  }
}

// A parsed domain has only taps; an error and a value never come together.
void domain(std::string_view in) {
  auto got = tr::parseDomainXml(in);
  if (!got) {
    if (got.error().empty()) std::abort();
    return;
  }
  for (const auto& tap : got->taps) {
    if (!tap.tap.starts_with("tap")) std::abort();
  }
}

// Sections written out behind their marker lines are cut back exactly. The input holds
// the sections, split at NUL bytes; a section with a marker line of its own is skipped.
void sections(std::string_view in) {
  const std::string marker = "@@vux";
  std::vector<std::string> parts;
  while (parts.size() < 64) {
    size_t nul = in.find('\0');
    std::string part(in.substr(0, nul));
    if (!part.empty() && !part.ends_with('\n')) part += '\n';
    if (part.find(marker + " ") != std::string::npos) return;
    parts.push_back(std::move(part));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += marker + " " + std::to_string(i) + "\n" + parts[i];
  }
  auto cut = tr::cutSections(out, marker, parts.size());
  if (cut.size() != parts.size()) std::abort();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!cut[i] || *cut[i] != parts[i]) std::abort();
  }
  // One section fewer asked for: the last marker line is then text of the section before.
  if (const size_t n = parts.size(); n >= 2) {
    auto fewer = tr::cutSections(out, marker, n - 1);
    for (size_t i = 0; i + 2 < n; ++i) {
      if (!fewer[i] || *fewer[i] != parts[i]) std::abort();
    }
    const std::string joined =
        parts[n - 2] + marker + " " + std::to_string(n - 1) + "\n" + parts[n - 1];
    if (!fewer[n - 2] || *fewer[n - 2] != joined) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      chain(in);
      break;
    case 1:
      domain(in);
      break;
    default:
      sections(in);
      break;
  }
  return 0;
}
