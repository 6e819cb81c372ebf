#include "sync/ticker.h"

#include <system_error>
#include <thread>

#include "log/log.h"

namespace vux {

TickSchedule::TickSchedule(Clock::time_point start, Clock::duration period)
    : start_(start), period_(period), lastTaken_(start) {}

Clock::time_point TickSchedule::next(Clock::time_point now) const {
  // The first grid point after the last tick was taken: the one waiting tick, if it
  // fell due already, else the one to sleep for.
  auto elapsed = lastTaken_ - start_;
  auto due = start_ + (elapsed / period_ + 1) * period_;
  return due <= now ? now : due;
}

void startTicker(Clock::duration period, std::function<void()> run) {
  const auto start = Clock::now();  // the grid counts from here, not from the thread's start
  std::thread task;
  try {
    task = std::thread([start, period, run = std::move(run)] {
      TickSchedule schedule(start, period);
      for (;;) {
        auto at = schedule.next(Clock::now());
        std::this_thread::sleep_until(at);
        schedule.taken(at);
        // A failed run is over; the next tick runs again. Nothing may end this thread.
        try {
          run();
        } catch (...) {
        }
      }
    });
  } catch (const std::system_error& e) {
    // Only at start-up, with the system out of threads: the daemon cannot keep its tables
    // fresh, so it stops with a line saying why rather than aborting.
    log::fatal(fmt::format("cannot start a background task: {}", e.what()));
  }
  task.detach();
}

}  // namespace vux
