#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "taps.h"

// What check finds: everything in the chain that makes the transit figures wrong. Pure.
namespace vux::transit {

// What a finding is about. Its text form (kindName) is what check prints before each
// message, -json gives as "kind" and the textfile as the label kind; the members are in
// the order of those texts.
enum class FindingKind {
  kBadName,         // a tap name no rule can be written for
  kDuplicate,       // a comment on more than one rule
  kMissing,         // a tap without one of its four rules
  kNearMiss,        // a comment meant as a transit one that the exporter ignores
  kNoChain,         // the chain does not exist
  kNotTransit,      // a rule that counts more than the tap's traffic with an uplink
  kSharedMac,       // two taps with one MAC address
  kSharedTap,       // one tap listed under two VMs
  kStale,           // a rule of a tap that no running VM has
  kUncounted,       // an interface the exporter does not count
  kUnread,          // a running VM whose interfaces could not be read
  kUnreadable,      // a rule whose matches check cannot judge
  kWrongDirection,  // a rule that counts the other direction
  kWrongMac,        // an in-rule matching another address, or none where one is known
  kWrongProtocol,   // a rule of another protocol, or of every protocol
  kWrongTap,        // a rule that counts other ports than its tap
};

// Every kind, in order.
inline constexpr FindingKind kAllFindingKinds[] = {
    FindingKind::kBadName,        FindingKind::kDuplicate, FindingKind::kMissing,
    FindingKind::kNearMiss,       FindingKind::kNoChain,   FindingKind::kNotTransit,
    FindingKind::kSharedMac,      FindingKind::kSharedTap, FindingKind::kStale,
    FindingKind::kUncounted,      FindingKind::kUnread,    FindingKind::kUnreadable,
    FindingKind::kWrongDirection, FindingKind::kWrongMac,  FindingKind::kWrongProtocol,
    FindingKind::kWrongTap};

// "bad-name", "duplicate", ... "wrong-tap".
std::string_view kindName(FindingKind k);

struct Finding {
  FindingKind kind = FindingKind::kMissing;
  std::string message;  // begins with kindName(kind) and ": "
  std::string tap, vm, comment;
  std::vector<uint64_t> handles;
};

// Everything in `rules` that makes the transit figures of `taps` wrong, whoever made the
// rule: every rule whose comment the exporter reads but whose matches do not count just
// what the comment says. `uplinks` (may be empty) sharpens the direction and transit tests.
// `unread` names running VMs whose interfaces could not be read: each is a finding, said
// first, and while there is one no rule is called stale (its tap may be theirs).
std::vector<Finding> checkChain(const std::vector<DomainTap>& taps,
                                const std::vector<ChainRule>& rules,
                                const std::vector<std::string>& uplinks,
                                const std::vector<std::string>& unread = {});

// "3 findings: 1 missing, 2 stale (4 taps, 15 rules)" or "no findings (4 taps, 16 rules)".
std::string checkSummary(const std::vector<Finding>& f, size_t taps, size_t rules);

// The findings and counts as one JSON object.
std::string checkJson(const std::vector<Finding>& f, size_t taps, size_t rules);

}  // namespace vux::transit
