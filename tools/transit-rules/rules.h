#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

// The pure parts of vux-transit-rules: which taps the running VMs have, what the
// accounting chain holds, what a sync must change and what a check finds. Nothing here
// runs a program or touches the host.
namespace vux::transit {

// Where the rules live (family bridge) and which bridge ports lead to the internet.
struct Settings {
  std::string table = "vux_accounting";
  std::string chain = "forward";
  std::vector<std::string> uplinks;
};

// Whether a name from outside (virsh, domain XML, options) can be written into an nft
// script; the failure says why not. It must be a valid interface name made only of ASCII
// letters, digits, ".", "_" and "-", so it can hold no quote, white space, wildcard or
// other nft syntax.
Result<void> checkName(std::string_view name);

// As checkName, and the tap must also fit the comment grammar, or the exporter could
// never read its rules.
Result<void> checkTapName(std::string_view tap);

// A MAC address as the rules write it: six pairs of hex digits joined by ":", lower-cased
// ("52:54:00:6B:3C:58" gives "52:54:00:6b:3c:58"), and one a NIC can have: a multicast
// (the broadcast address too) or all-zero address fails. Anything else fails, saying why.
Result<std::string> parseMac(std::string_view mac);

// A NIC's tap and its MAC address as the source gave it (unchecked; empty when none was).
struct TapNic {
  std::string tap;
  std::string mac = {};  // a source without one leaves it empty
  bool operator==(const TapNic&) const = default;
};

// One tap of a running domain, with the MAC address of its NIC as virsh or the domain XML
// gave it (unchecked; empty when none was given).
struct DomainTap {
  std::string vm;
  std::string tap;
  std::string mac = {};  // a source without one leaves it empty
  bool operator==(const DomainTap&) const = default;
};

// The taps of running domains that can have rules, each once, in the order of the VMs.
struct WantedTaps {
  std::vector<std::string> order;
  std::map<std::string, std::string> vmOf;   // tap -> the first VM it was listed under
  std::map<std::string, std::string> macOf;  // tap -> its MAC as listed with that VM
  struct Refused {
    DomainTap tap;
    std::string why;
  };
  std::vector<Refused> refused;  // names no rule can be written for
  std::vector<DomainTap> twice;  // a tap listed again under another VM (vmOf has the first)
};
WantedTaps wantedTaps(const std::vector<DomainTap>& taps);

// ---- virsh: the interface tables of many domains in one run ----

// `name` as one word of virsh's own command syntax (single quotes; a quote inside is
// written '\'' as in a POSIX shell), so it is always read back as exactly this text.
std::string virshQuote(std::string_view name);

// The virsh command strings (each one argument of `virsh`, virsh's multi-command form)
// that list the interface tables of `domains`: for each domain `marker` and its index
// are echoed before its table, so the output can be cut apart again. Each string stays
// within `maxBytes` (one argument may not pass the kernel's limit of 128 KiB) unless a
// single domain alone is longer. Every run costs a whole virsh start (seconds with a
// large test-driver node), so the commands are kept short to need few runs, and the
// strings are of about equal size, since the runs go side by side.
std::vector<std::string> interfaceBatches(const std::vector<std::string>& domains,
                                          std::string_view marker, size_t firstIndex = 0,
                                          size_t maxBytes = size_t{127} * 1024);

// Cuts an output of those batches at the marker lines: section i is the text after
// "<marker> <i>" up to the next marker line. Indices not seen stay absent.
std::vector<std::optional<std::string>> cutSections(std::string_view out, std::string_view marker,
                                                    size_t count);

// ---- the chain listing ----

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

// ---- sync ----

struct SyncPlan {
  std::vector<std::string> script;   // the nft script, one command per line; empty: no change
  std::vector<std::string> changes;  // one line per rule added or deleted
  std::vector<std::string> notes;    // refused names and comments held by other rules
  size_t added = 0, deleted = 0, kept = 0;
};

// What makes the chain hold exactly four right rules per tap of `taps`, touching only
// rules that madeByTool() and, when `scope` is given, only rules of taps in it (the
// hook's view of one domain). `chainExists` false adds the table and chain first.
// Rules that are right stay, so their counters go on; wrong or duplicate ones of this
// tool are deleted, and missing ones added. A tap's in-rules match its MAC address; one
// whose MAC is missing or not valid gets them without it, and a note says so. `keepUnseen` keeps
// the rules of taps not in `taps` (when some domain's interfaces could not be read, its taps are
// unknown, not gone).
SyncPlan planSync(const std::vector<DomainTap>& taps, const std::vector<ChainRule>& rules,
                  bool chainExists, const Settings& s,
                  const std::optional<std::set<std::string>>& scope = std::nullopt,
                  bool keepUnseen = false);

// ---- check ----

struct Finding {
  std::string kind;  // missing, stale, duplicate, near-miss, wrong-direction, wrong-protocol,
                     // wrong-tap, wrong-mac, not-transit, unreadable, bad-name,
                     // shared-tap, shared-mac
  std::string message;
  std::string tap, vm, comment;
  std::vector<uint64_t> handles;
};

// Everything in `rules` that makes the transit figures of `taps` wrong, whoever made the
// rule: every rule whose comment the exporter reads but whose matches do not count just
// what the comment says. `uplinks` (may be empty) sharpens the direction and transit tests.
std::vector<Finding> checkChain(const std::vector<DomainTap>& taps,
                                const std::vector<ChainRule>& rules,
                                const std::vector<std::string>& uplinks);

// "3 findings: 1 missing, 2 stale (4 taps, 15 rules)" or "no findings (4 taps, 16 rules)".
std::string checkSummary(const std::vector<Finding>& f, size_t taps, size_t rules);

// The findings and counts as one JSON object.
std::string checkJson(const std::vector<Finding>& f, size_t taps, size_t rules);

}  // namespace vux::transit
