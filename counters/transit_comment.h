#pragma once

#include <optional>
#include <string>
#include <string_view>

// The comment grammar of the transit accounting rules, in one place: the daemon reads it
// (decodeNftListing) and vux-transit-rules writes it. A comment names the tap, the
// direction seen from the VM and the IP version: "<tap>-transit-{out,in}[-v6]", where
// <tap> is "tap", one or more characters other than "-", "-" and ASCII digits.
namespace vux {

struct TransitComment {
  std::string tap;
  bool in = false;  // "in": traffic the VM receives ("rx"); "out": traffic it sends ("tx")
  bool v6 = false;  // "-v6" suffix: IPv6; none: IPv4

  bool operator==(const TransitComment&) const = default;
};

// The parts of `comment` when the whole of it follows the grammar, byte for byte.
std::optional<TransitComment> parseTransitComment(std::string_view comment);

// The comment for `c`. It parses back to `c` exactly when transitTapName(c.tap) holds.
std::string formatTransitComment(const TransitComment& c);

// True when `tap` is a tap name the grammar can carry ("tap", no "-", "-", digits).
bool transitTapName(std::string_view tap);

}  // namespace vux
