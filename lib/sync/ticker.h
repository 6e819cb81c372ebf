#pragma once

#include <chrono>
#include <functional>

namespace vux {

using Clock = std::chrono::steady_clock;

// The schedule of a periodic timer that keeps at most one missed tick: ticks lie on a
// grid of `period` counted from `start`; a tick that falls due while the previous run
// is still going waits (one only, the others are dropped), so a run that outlasts the
// period is followed at once by the next, after which the grid resumes.
class TickSchedule {
 public:
  TickSchedule(Clock::time_point start, Clock::duration period);

  // When the next run may begin, given that the previous run ended at `now`.
  Clock::time_point next(Clock::time_point now) const;
  // Records that a run began at `at` (the moment its tick was taken).
  void taken(Clock::time_point at) { lastTaken_ = at; }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point lastTaken_;
};

// Starts a background thread that calls `run` at every tick of a `period` timer
// created now, for the life of the process. A run that throws is over; the ticks go on.
void startTicker(Clock::duration period, std::function<void()> run);

}  // namespace vux
