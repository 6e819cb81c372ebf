#include "sync/workers.h"

#include <system_error>
#include <thread>

namespace vux {

Workers::Workers(size_t maxIdle) : maxIdle_(maxIdle) {}

bool Workers::run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // One hand-off slot: taken only when a parked worker is free to pick it up.
    if (idle_ > 0 && handoffTaken_) {
      handoff_ = std::move(task);
      handoffTaken_ = false;
      --idle_;
      wake_.notify_one();
      return true;
    }
  }
  try {
    std::thread([this, task = std::move(task)]() mutable { loop(std::move(task)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard lock(mu_);
  ++started_;
  return true;
}

void Workers::loop(std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what the task held goes now, not when the next one comes
    std::unique_lock lock(mu_);
    if (idle_ >= maxIdle_) return;
    ++idle_;
    wake_.wait(lock, [this] { return !handoffTaken_; });
    task = std::move(handoff_);
    handoff_ = nullptr;
    handoffTaken_ = true;
  }
}

size_t Workers::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

size_t Workers::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

Workers& sharedWorkers() {
  // Enough parked threads for a few overlapping scrapes; more start when needed and end
  // when done.
  static Workers* workers = new Workers(8);
  return *workers;
}

void TaskGroup::run(const std::function<void()>& task) {
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  auto finish = [this] {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) done_.notify_all();
  };
  // Whatever the task throws stays here, and the group learns that it ended.
  auto runOnce = [](const std::function<void()>& work, const auto& done) {
    try {
      work();
    } catch (...) {
    }
    done();
  };
  bool queued = false;
  try {
    queued = workers_.run([task, finish, runOnce] { runOnce(task, finish); });
  } catch (...) {  // out of memory copying the task
  }
  if (!queued) runOnce(task, finish);
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace vux
