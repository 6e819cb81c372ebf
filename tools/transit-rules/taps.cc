/*
 * Decides which tap names and MAC addresses from outside may end up in rules. wantedTaps() puts
 * each listed tap through the name checks and sorts it into refused, wanted or listed twice,
 * storing MAC addresses as given. parseMac() judges an address only later, when wantedMac() asks
 * for it, so a bad MAC costs a tap its address match but not its place in the list.
 */
#include "taps.h"

#include <algorithm>

#include "counters/transit_comment.h"
#include "text/text.h"

namespace vux::transit {

namespace {

bool nftSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

Result<std::string> parseMac(std::string_view mac) {
  if (mac.size() != 17) return fail("is not six pairs of hex digits joined by \":\"");
  std::string out(mac);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool colon = i % 3 == 2;
    // Positions 2, 5, 8, 11 and 14 must be colons, the others hex digits.
    if (colon ? out[i] != ':' : text::hexValue(out[i]) < 0) {
      return fail("is not six pairs of hex digits joined by \":\"");
    }
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  // No NIC has these: an "ether daddr" match on one would count frames of many receivers
  // (the group bit of the first octet: multicast, broadcast too) or of none.
  if (out == "ff:ff:ff:ff:ff:ff") return fail("is the broadcast address");
  // out[1] is the low digit of the first octet: "01:..." has its last bit set, "52:..." has not.
  if ((text::hexValue(out[1]) & 1) != 0) return fail("is a multicast address");
  if (out == "00:00:00:00:00:00") return fail("is the all-zero address");
  return out;
}

Result<void> checkName(std::string_view name) {
  if (!text::validInterfaceName(name)) {
    return fail("not a valid interface name");
  }
  if (!std::all_of(name.begin(), name.end(), nftSafeChar)) {
    return fail("holds characters other than letters, digits, \".\", \"_\" and \"-\"");
  }
  return {};
}

Result<void> checkTapName(std::string_view tap) {
  if (auto named = checkName(tap); !named) return named;
  if (!transitTapName(tap))
    return fail("does not fit the rule comment grammar (tap<name>-<digits>)");
  return {};
}

WantedTaps wantedTaps(const std::vector<DomainTap>& taps) {
  WantedTaps w;
  for (const auto& t : taps) {
    if (auto named = checkTapName(t.tap); !named) {
      w.refused.push_back({t, named.error()});
      continue;
    }
    // emplace leaves an existing entry alone, so the first VM and its MAC win; a repeat under the
    // same VM is dropped silently.
    auto [it, fresh] = w.vmOf.emplace(t.tap, t.vm);
    if (fresh) {
      w.order.push_back(t.tap);
      w.macOf.emplace(t.tap, t.mac);
    } else if (it->second != t.vm) {
      w.twice.push_back(t);
    }
  }
  return w;
}

// An unknown tap and an address parseMac() refuses both give "", so the caller cannot tell them
// apart here.
std::string wantedMac(const WantedTaps& w, const std::string& tap) {
  auto it = w.macOf.find(tap);
  if (it == w.macOf.end()) return "";
  auto mac = parseMac(it->second);
  return mac ? *mac : "";
}

}  // namespace vux::transit
