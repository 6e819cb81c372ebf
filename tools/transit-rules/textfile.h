#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"
#include "uncounted.h"

// The outcome of sync and check as a file for node_exporter's textfile collector, so that
// a failing or stale sync and an interface nobody counts show up in Prometheus. Each
// command has a file of its own (a check run by hand does not hide the timer's last sync);
// no series is in both.
namespace vux::transit {

inline constexpr std::string_view kSyncTextfile = "vux-transit-rules-sync.prom";
inline constexpr std::string_view kCheckTextfile = "vux-transit-rules-check.prom";

struct SyncReport {
  double endedAt = 0;      // Unix time, seconds
  bool configured = true;  // false: no -uplink, nothing done
  bool succeeded = false;  // the chain was brought in step (always false unconfigured)
  size_t added = 0, deleted = 0, kept = 0;
  size_t taps = 0, vms = 0;
  std::vector<UncountedNic> uncounted;
};

struct CheckReport {
  double endedAt = 0;
  bool looked = false;                     // false: virsh or nft failed, nothing below is known
  std::map<std::string, size_t> findings;  // kind -> how many; every kind check knows
                                           // (kAllFindingKinds) is published, 0 when absent
  size_t taps = 0, rules = 0;
  std::vector<UncountedNic> uncounted;
};

// The files' text, in the text exposition format (promtool check metrics clean).
std::string formatSyncTextfile(const SyncReport& r, std::string_view version);
std::string formatCheckTextfile(const CheckReport& r, std::string_view version);

// Writes `content` as dir/name so that a reader sees the old file or the new one, never a
// part: a temporary file in the same directory, flushed, then renamed over it. The
// temporary's name does not end in ".prom", which the collector would read.
Result<void> writeTextfile(const std::string& dir, std::string_view name, std::string_view content);

}  // namespace vux::transit
