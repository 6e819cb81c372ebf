// The two virsh outputs discovery reads: the domain listing and an interface table.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/discovery.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<vux::Domain> domains = vux::parseDomainList(in);
  for (const auto& [uuid, name] : domains) {
    // A domain is a UUID (all that is passed back to virsh) and a trimmed, non-empty name,
    // no longer than the input.
    if (!vux::isUUID(uuid) || name.empty() || vux::text::trimSpace(name).size() != name.size() ||
        name.size() > in.size()) {
      std::abort();
    }
  }
  // What is kept names each UUID once (in either case); each one dropped is named once and
  // was listed more than once.
  const size_t parsed = domains.size();
  const std::vector<std::string> repeated = vux::dropRepeatedUUIDs(domains);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::set<std::string> kept, dropped;
  for (const auto& d : domains) {
    if (!kept.insert(lower(d.uuid)).second) std::abort();
  }
  for (const auto& uuid : repeated) {
    if (!dropped.insert(lower(uuid)).second || kept.count(lower(uuid)) != 0) std::abort();
  }
  if (parsed < domains.size() + 2 * repeated.size()) std::abort();
  const auto taps = vux::parseInterfaceTable(in);
  for (const auto& tap : taps) {
    // A tap is one field beginning with "tap".
    if (tap.rfind("tap", 0) != 0 || vux::text::fields(tap).size() != 1) std::abort();
  }
  // The rules tool's rows are the daemon's taps, each with at most one field of MAC text.
  const auto rows = vux::parseInterfaceRows(in);
  if (rows.size() != taps.size()) std::abort();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].tap != taps[i] || vux::text::fields(rows[i].mac).size() > 1) std::abort();
  }
  return 0;
}
