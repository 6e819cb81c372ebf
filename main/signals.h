#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace vux {

// Blocks SIGUSR1 and SIGUSR2 in the calling thread, and so in every thread it starts
// later; ignores SIGPIPE so that a scraper that goes away mid-reply never ends the
// process. Call first thing in main, before any thread exists.
void prepareSignals();

// A mailbox with room for one signal. Putting never waits: a signal that finds the slot
// taken is dropped.
class SignalSlot {
 public:
  bool offer(int sig);  // false when dropped
  int take();           // waits for a signal

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<int> sig_;
};

// Discards SIGUSR1 and SIGUSR2 that arrived so far, then starts the signal task: one
// thread waits for the two signals and puts them into a one-slot mailbox, another takes
// them one at a time and runs `onUsr1` or `onUsr2` to its end before taking the next.
// A burst during a dump thus yields at most one further dump.
void startSignalTask(std::function<void()> onUsr1, std::function<void()> onUsr2);

}  // namespace vux
