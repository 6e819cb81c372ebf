#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

// The accounting chain as nft lists it, and the rules this tool writes into it. Pure.
namespace vux::transit {

// Where the rules live (family bridge) and which bridge ports lead to the internet.
struct Settings {
  std::string table = "vux_accounting";
  std::string chain = "forward";
  std::vector<std::string> uplinks;
};

// One rule of the chain, as far as this tool reads it.
struct ChainRule {
  // 0 when the listing gave none, or not a whole number from 1 up: nft reads "handle 0"
  // as every rule of the chain, so such a rule is never deleted.
  uint64_t handle = 0;
  std::string comment;              // empty when the rule has none
  std::vector<std::string> iif;     // values of an "iifname ==" match (a set gives several)
  std::vector<std::string> oif;     // values of an "oifname ==" match
  std::string protocol;             // value of a "meta protocol ==" match: "ip", "ip6", ...
  std::string daddr;                // value of an "ether daddr ==" match, as nft lists it
  bool counter = false;             // has an anonymous counter
  uint64_t bytes = 0, packets = 0;  // its values
  // Only the statements this tool reads: each of the four matches at most once with
  // "==" and one anonymous counter, nothing else.
  bool plain = true;
  // The statements in listing order, e.g. "protocol iifname oifname counter".
  std::string shape;
};

// The order of statements in the rules this tool writes. The documented hand-written
// example begins with iifname; this tool's rules begin with meta protocol, so a rule
// shows who made it. Out-rules, and in-rules of a NIC without a valid MAC address, have
// kToolShape; in-rules also match the NIC's MAC as the destination, so a frame the bridge
// floods to every port counts for the VM it was sent to, not for all of them. In-rules of
// kToolShape made by earlier versions are the tool's too, and replaced.
inline constexpr std::string_view kToolShape = "protocol iifname oifname counter";
inline constexpr std::string_view kToolInShape = "protocol iifname oifname daddr counter";

// Decodes `nft -j list chain ...` with the same JSON reader as the exporter: the rules in
// listing order. Elements that are not rules are skipped.
Result<std::vector<ChainRule>> decodeChain(std::string_view json);

// True when `r` is one of this tool's rules for `uplinks`: its comment follows the grammar,
// it holds exactly "meta protocol", "iifname", "oifname" (an in-rule maybe "ether daddr")
// and a counter in that order, its tap side names just the comment's tap and its other
// side exactly `uplinks`. Any other rule (hand-written, set-based, another uplink's) is
// never changed.
bool madeByTool(const ChainRule& r, const std::vector<std::string>& uplinks);

// The nft text of the rule for (tap, direction, version), without "add rule ...", in the
// tool's own shape: meta protocol first. An in-rule matches `mac` as the destination when
// it is a MAC address as parseMac() gives it; otherwise no address is written.
std::string ruleBody(std::string_view tap, bool in, bool v6,
                     const std::vector<std::string>& uplinks, std::string_view mac = "");

// The four rules of a tap, in the order they are written.
struct RuleKind {
  bool in;
  bool v6;
};
inline constexpr RuleKind kRuleKinds[] = {
    {false, false}, {true, false}, {false, true}, {true, true}};

}  // namespace vux::transit
