#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain.h"
#include "taps.h"

// What check finds: everything in the chain that makes the transit figures wrong. Pure.
namespace vux::transit {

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
