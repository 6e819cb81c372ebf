#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain.h"
#include "taps.h"

// What a sync (or a run applying the hooks' records) must change in the chain. Pure.
namespace vux::transit {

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

}  // namespace vux::transit
