#include "main/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vux {
namespace {

using namespace std::chrono_literals;

TEST(SignalSlot, HoldsOneAndDropsTheRest) {
  SignalSlot slot;
  EXPECT_TRUE(slot.offer(12));
  EXPECT_FALSE(slot.offer(10));
  EXPECT_EQ(slot.take(), 12);
  EXPECT_TRUE(slot.offer(10));
  EXPECT_EQ(slot.take(), 10);
}

// Waits up to 30 s for `cond`.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// Real signals sent to the process: a slow tap dump turns three SIGUSR2 into two dumps;
// a signal sent before the task starts is discarded, and none of them ends the process.
TEST(SignalTask, SlowDumpThreeSignalsTwoDumps) {
  prepareSignals();         // this thread and every later one block the two signals
  kill(getpid(), SIGUSR1);  // before the task: discarded

  std::atomic<int> usr1{0}, usr2{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  startSignalTask([&] { ++usr1; },
                  [&, released] {
                    if (++usr2 == 1) released.wait();
                  });
  kill(getpid(), SIGUSR2);
  ASSERT_TRUE(eventually([&] { return usr2 == 1; }));
  kill(getpid(), SIGUSR2);  // waits in the slot
  // Let the receiving thread move it into the slot before the next one arrives, so that
  // the kernel does not merge the two pending signals.
  std::this_thread::sleep_for(200ms);
  kill(getpid(), SIGUSR2);  // slot taken: dropped
  std::this_thread::sleep_for(200ms);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return usr2 == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(usr2, 2);
  EXPECT_EQ(usr1, 0);

  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(eventually([&] { return usr1 == 1; }));
}

}  // namespace
}  // namespace vux
