#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "text/result.h"

// The bill's arithmetic: the reset-aware sum of a counter's steps between its stored
// samples, each step billed to the account and VM of its later sample, and the 5-minute
// amounts the 95th percentile is taken from. Pure: the samples come from the caller.
namespace vux::bill {

// The length of the intervals whose average rates the 95th percentile ranks.
inline constexpr int64_t kIntervalMs = 300000;

enum class Family { kTransit, kTap };

// One counter: a tap's counter on one host, in one direction (and protocol, for transit).
// The VM is part of it: a tap that shows up under another VM is another tap, created for
// that VM, whose counter started at zero. The account is not: an account change goes on
// counting the same counter.
struct Timeline {
  Family family = Family::kTransit;
  std::string host, tap, vm, direction, protocol;
  auto operator<=>(const Timeline&) const = default;
};

// Where a timeline stands.
struct TimelineState {
  int64_t lastT = 0;    // the last sample's time (milliseconds)
  int64_t lastLow = 0;  // no later than the last sample's real time (see Ledger::add)
  double lastV = 0;
  std::string account;  // the last sample's account
  bool seen = false;    // a sample within the period has been billed
};

struct Group {
  std::string account, vm;  // vm empty unless billing by VM
  auto operator<=>(const Group&) const = default;
};

// One line of the bill.
struct Row {
  Group group;
  std::string direction;  // "rx", "tx", or "max"
  double transitV4 = 0, transitV6 = 0, tap = 0;
  double p95 = 0;  // bytes per second
};

// The 95th percentile by nearest rank: the value at rank ceil(0.95 n) of the ascending
// order (1-based); 0 for no values.
double percentile95(std::vector<double> values);

class Ledger {
 public:
  // The period [from, to) in milliseconds; byVM splits each account's bill by VM.
  Ledger(int64_t from, int64_t to, bool byVM);

  // The last sample before the period of a timeline, which its first step in the period
  // starts from. `low` is no later than that sample's real time (the caller may know it
  // only as "within a window"). A negative or infinite value is an error, as in add().
  Result<void> bridge(const Timeline& tl, const std::string& account, int64_t t, double v,
                      int64_t low);

  // The timeline's next sample. Samples must come in time order; one not after the last
  // one taken is skipped (windows that overlap), and so are NaN values (staleness
  // markers). A sample in the period bills the step from the previous one: the increase,
  // or after a reset (a lower value) the value itself; a timeline's first sample without
  // a bridge is a new counter, billed its whole value. `low` is as for bridge(); a sample
  // after the period is ignored. A negative or infinite value is an error.
  Result<void> add(const Timeline& tl, const std::string& account, int64_t t, double v,
                   int64_t low);
  Result<void> add(const Timeline& tl, const std::string& account, int64_t t, double v) {
    return add(tl, account, t, v, t);
  }

  // Where the timeline stands, or null when it has no sample yet.
  const TimelineState* state(const Timeline& tl) const;

  // The bill: for each group, rows rx, tx and max, groups in byte order of account and VM.
  std::vector<Row> rows() const;

  // Whether any sample of the period was billed.
  bool empty() const { return groups_.empty(); }
  size_t timelines() const { return timelines_.size(); }

 private:
  struct Amounts {
    double transitV4[2] = {0, 0};  // [rx, tx]
    double transitV6[2] = {0, 0};
    double tap[2] = {0, 0};
    std::vector<double> intervals[2];  // transit bytes per interval
  };

  void spread(Amounts& a, int dir, int64_t prevT, bool hadPrev, int64_t t, double step);

  int64_t from_, to_;
  bool byVM_;
  size_t intervals_;
  std::map<Timeline, TimelineState> timelines_;
  std::map<Group, Amounts> groups_;
  // The entries of the last sample taken (map nodes stay where they are).
  std::pair<const Timeline, TimelineState>* lastTimeline_ = nullptr;
  std::pair<const Group, Amounts>* lastGroup_ = nullptr;
};

}  // namespace vux::bill
