#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vux {

// Long-lived threads for short tasks that may block (a collector waiting on an outside
// command). A task goes to an idle worker when there is one, otherwise to a new thread,
// so tasks never wait for one another; up to `maxIdle` workers stay parked for the next
// tasks instead of ending. Reusing threads spares the start-up and, with glibc, the
// per-thread heap arenas that a fresh thread per task keeps creating.
class Workers {
 public:
  explicit Workers(size_t maxIdle);
  ~Workers() = delete;  // workers are detached; the pool lives as long as the process

  // Runs `task` on a worker; false when no thread could be started (the caller then runs
  // it itself). A task must not throw; one that does is ended quietly.
  bool run(std::function<void()> task);

  // Threads started so far and threads parked now (for tests of reuse).
  size_t started() const;
  size_t idle() const;

 private:
  void loop(std::function<void()> task);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  const size_t maxIdle_;
  size_t idle_ = 0;                // workers parked in loop()
  std::function<void()> handoff_;  // the next task for a parked worker
  bool handoffTaken_ = true;
  size_t started_ = 0;
};

// The process-wide pool that gatherings use.
Workers& sharedWorkers();

// Tasks of one caller, run on workers (or by the caller when no thread can start), and
// waited for together. wait() must be called before the group ends.
class TaskGroup {
 public:
  explicit TaskGroup(Workers& workers = sharedWorkers()) : workers_(workers) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void run(const std::function<void()>& task);
  void wait();

 private:
  Workers& workers_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
};

}  // namespace vux
