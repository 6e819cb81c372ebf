/*
 * Adds up byte counters into amounts per group and ranks interval rates for the 95th percentile.
 * bridge() sets a timeline's starting point before the period, add() turns each later sample into
 * a step and books it, for transit also into intervals through spread(), and rows() reads the
 * totals out. A timeline's entry is created only with an accepted sample, so an existing entry
 * means there is a previous value to subtract.
 */
#include "ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "text/utf8.h"

namespace vux::bill {

namespace {

int directionIndex(const std::string& d) { return d == "tx" ? 1 : 0; }

const std::string kNoVM;

std::string describe(const Timeline& tl) {
  return fmt::format(
      "{}{{host={}, tap={}, vm={}, direction={}{}}}",
      tl.family == Family::kTransit ? "vux_vm_transit_bytes_total" : "vux_vm_bytes_total",
      text::goQuote(tl.host), text::goQuote(tl.tap), text::goQuote(tl.vm),
      text::goQuote(tl.direction),
      tl.family == Family::kTransit ? ", protocol=" + text::goQuote(tl.protocol) : "");
}

// A stored value that no byte counter can have (NaN, a staleness marker, is skipped before).
Result<void> checkCounterValue(const Timeline& tl, int64_t t, double v) {
  if (v < 0 || std::isinf(v)) {
    return fail(
        fmt::format("{} has the value {} at {}: not a counter of bytes", describe(tl), v, t));
  }
  return {};
}

}  // namespace

double percentile95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // ceil(0.95 n) in integers: 0.95 is not exact in binary.
  const size_t rank = (values.size() * 95 + 99) / 100;
  // The rank is 1-based, hence the minus one: 20 values give (1900 + 99) / 100 = 19, so index 18.
  return values[std::max<size_t>(rank, 1) - 1];
}

// Needs from < to. The count of intervals rounds up, so a 12-minute period has three, the last
// only 2 minutes long.
Ledger::Ledger(int64_t from, int64_t to, bool byVM)
    : from_(from),
      to_(to),
      byVM_(byVM),
      intervals_(static_cast<size_t>((to - from + kIntervalMs - 1) / kIntervalMs)) {}

Result<void> Ledger::bridge(const Timeline& tl, const std::string& account, int64_t t, double v,
                            int64_t low) {
  if (std::isnan(v) || t >= from_) return {};
  if (auto checked = checkCounterValue(tl, t, v); !checked.ok()) return checked;
  auto [it, added] = timelines_.try_emplace(tl);
  TimelineState& s = it->second;
  // Once a sample in the period is billed, an earlier one can't move the starting point; until
  // then the latest sample wins.
  if (s.seen || (!added && t <= s.lastT)) return {};
  s.lastT = t;
  s.lastLow = low;
  s.lastV = v;
  s.account = account;
  return {};
}

Result<void> Ledger::add(const Timeline& tl, const std::string& account, int64_t t, double v,
                         int64_t low) {
  if (std::isnan(v)) return {};
  if (auto checked = checkCounterValue(tl, t, v); !checked.ok()) return checked;
  if (t < from_) return bridge(tl, account, t, v, low);
  if (t >= to_) return {};
  // A counter's samples come one after the other: the last one's entries are at hand.
  bool added = false;
  if (lastTimeline_ == nullptr || lastTimeline_->first != tl) {
    auto [it, inserted] = timelines_.try_emplace(tl);
    lastTimeline_ = &*it;
    added = inserted;
  }
  TimelineState& s = lastTimeline_->second;
  const bool hadPrev = !added;
  if (hadPrev && t <= s.lastT) return {};
  // With 900 as the last value, 1000 bills 100; a drop to 50 is a reset and bills 50.
  const double step = !hadPrev ? v : v >= s.lastV ? v - s.lastV : v;
  const std::string& vm = byVM_ ? tl.vm : kNoVM;
  // The group is created only here, after the skips above, so that empty() stays true until
  // something is billed.
  if (lastGroup_ == nullptr || lastGroup_->first.account != account || lastGroup_->first.vm != vm) {
    lastGroup_ = &*groups_.try_emplace(Group{account, vm}).first;
  }
  Amounts& a = lastGroup_->second;
  const int dir = directionIndex(tl.direction);
  if (tl.family == Family::kTap) {
    a.tap[dir] += step;
  } else {
    (tl.protocol == "v6" ? a.transitV6 : a.transitV4)[dir] += step;
    // Must run before lastT is overwritten below, since it needs the previous sample's time. Tap
    // traffic gets no intervals, so the p95 covers transit alone.
    spread(a, dir, s.lastT, hadPrev, t, step);
  }
  s.lastT = t;
  s.lastLow = low;
  s.lastV = v;
  s.account = account;
  s.seen = true;
  return {};
}

// A step is the traffic since the previous sample: across a gap of several intervals
// (a host that was not scraped) it is spread evenly over them, as the traffic most
// likely was; otherwise it goes to its sample's interval.
void Ledger::spread(Amounts& a, int dir, int64_t prevT, bool hadPrev, int64_t t, double step) {
  auto& iv = a.intervals[dir];
  if (iv.empty()) iv.assign(intervals_, 0.0);
  const int64_t last = (t - from_) / kIntervalMs;
  int64_t first = last;
  if (hadPrev) {
    // The previous sample's own interval gets no share unless this sample is in it too: from
    // interval 2 to 5, a step of 300 puts 100 in each of 3, 4 and 5. After a bridge the spread
    // starts at interval 0.
    first = prevT < from_ ? 0 : std::min(last, (prevT - from_) / kIntervalMs + 1);
  }
  const double share = step / static_cast<double>(last - first + 1);
  for (int64_t i = first; i <= last; ++i) iv[static_cast<size_t>(i)] += share;
}

const TimelineState* Ledger::state(const Timeline& tl) const {
  auto it = timelines_.find(tl);
  return it == timelines_.end() ? nullptr : &it->second;
}

std::vector<Row> Ledger::rows() const {
  std::vector<Row> out;
  std::vector<double> rates[3];
  for (const auto& [group, a] : groups_) {
    for (auto& r : rates) r.assign(intervals_, 0.0);
    for (size_t i = 0; i < intervals_; ++i) {
      const int64_t start = from_ + static_cast<int64_t>(i) * kIntervalMs;
      // The end of the period may cut the last interval short; dividing by its real length keeps
      // its rate from coming out too low.
      const double seconds = static_cast<double>(std::min(kIntervalMs, to_ - start)) / 1000.0;
      for (int d = 0; d < 2; ++d) {
        rates[d][i] = a.intervals[d].empty() ? 0.0 : a.intervals[d][i] / seconds;
      }
      // Taken interval by interval, so the p95 of max can exceed that of both rx and tx when their
      // peaks fall at different times.
      rates[2][i] = std::max(rates[0][i], rates[1][i]);
    }
    static constexpr const char* kDirections[] = {"rx", "tx", "max"};
    for (int d = 0; d < 3; ++d) {
      Row row;
      row.group = group;
      row.direction = kDirections[d];
      // The max row carries a rate only; its byte amounts stay 0.
      if (d < 2) {
        row.transitV4 = a.transitV4[d];
        row.transitV6 = a.transitV6[d];
        row.tap = a.tap[d];
      }
      row.p95 = percentile95(rates[d]);
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace vux::bill
