#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "sync/rwlock.h"
#include "sync/ticker.h"
#include "sync/workers.h"

namespace {

using namespace std::chrono_literals;
using vux::Clock;

TEST(TickSchedule, KeepsOneMissedTickThenResumesGrid) {
  const auto t0 = Clock::time_point{} + 1000s;
  vux::TickSchedule s(t0, 60s);
  struct Step {
    Clock::duration runEndsAt;  // when the previous run ended, from t0
    Clock::duration expected;   // when the next run begins, from t0
  };
  // A quick run, a run that outlasts two periods (one tick waits, none piles up), and
  // the grid afterwards.
  const Step steps[] = {{0s, 60s}, {61s, 120s}, {290s, 290s}, {291s, 300s}, {305s, 360s}};
  for (const auto& step : steps) {
    auto at = s.next(t0 + step.runEndsAt);
    EXPECT_EQ(at - t0, step.expected) << "run ended at " << step.runEndsAt.count();
    s.taken(at);
  }
}

TEST(RwLock, WaitingWriterHoldsBackNewReaders) {
  vux::RwLock lock;
  std::atomic<int> order{0};
  int writerAt = -1, lateReaderAt = -1;
  std::shared_lock first(lock);
  std::thread writer([&] {
    std::unique_lock w(lock);
    writerAt = order++;
  });
  std::this_thread::sleep_for(50ms);  // the writer now waits for `first`
  std::thread lateReader([&] {
    std::shared_lock r(lock);
    lateReaderAt = order++;
  });
  std::this_thread::sleep_for(50ms);
  first.unlock();
  writer.join();
  lateReader.join();
  EXPECT_EQ(writerAt, 0);
  EXPECT_EQ(lateReaderAt, 1);
}

TEST(Ticker, RunsOnItsOwnThread) {
  static std::atomic<int> runs{0};  // the ticker outlives the test
  vux::startTicker(10ms, [] { ++runs; });
  auto deadline = Clock::now() + 5s;
  while (runs < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(runs.load(), 3);
}

// A run that throws (a failed allocation, say) must neither end the process nor stop
// the ticks that follow it.
TEST(Ticker, KeepsTickingAfterARunThrows) {
  static std::atomic<int> runs{0};  // the ticker outlives the test
  vux::startTicker(10ms, [] {
    if (++runs % 2 == 1) throw std::bad_alloc();
  });
  auto deadline = Clock::now() + 30s;
  while (runs < 4 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(runs.load(), 4);
}

// Tasks one after the other reuse one parked worker instead of a thread each.
TEST(Workers, SequentialTasksReuseOneThread) {
  auto* workers = new vux::Workers(2);  // never destroyed, like the process-wide pool
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    vux::TaskGroup group(*workers);
    group.run([&] { ++ran; });
    group.wait();
    // The worker parks just after the group has seen its task end.
    for (int w = 0; w < 5000 && workers->idle() == 0; ++w) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(workers->started(), 1u);
}

// Tasks never queue behind one another: each of these waits until all have started, which
// only ends if every one has a thread at once, also beyond the parked count.
TEST(Workers, OverlappingTasksEachGetAThread) {
  auto* workers = new vux::Workers(1);
  constexpr int kTasks = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  for (int round = 0; round < 3; ++round) {
    vux::TaskGroup group(*workers);
    arrived = 0;
    for (int i = 0; i < kTasks; ++i) {
      group.run([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return arrived == kTasks; });
      });
    }
    group.wait();
    EXPECT_EQ(arrived, kTasks);
  }
}

// A task that throws ends quietly; the group still completes and the worker serves on.
TEST(Workers, ThrowingTaskDoesNotStopTheGroup) {
  auto* workers = new vux::Workers(1);
  vux::TaskGroup group(*workers);
  std::atomic<int> ran{0};
  group.run([] { throw std::runtime_error("boom"); });
  group.run([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
