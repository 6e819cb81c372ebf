/*
 * Delivers SIGUSR1 and SIGUSR2 as plain function calls on a thread, outside any signal handler.
 * prepareSignals must run first, since the waits here need both signals blocked. One thread moves
 * signals into the slot and a second runs the callbacks, so a slow callback does not hold up
 * receiving.
 */
#include "main/signals.h"

#include <signal.h>

#include <ctime>
#include <thread>

namespace vux {
namespace {

sigset_t userSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void prepareSignals() {
  sigset_t set = userSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool SignalSlot::offer(int sig) {
  {
    std::lock_guard lock(mu_);
    if (sig_) return false;
    sig_ = sig;
  }
  ready_.notify_one();
  return true;
}

int SignalSlot::take() {
  std::unique_lock lock(mu_);
  // The predicate also covers a signal offered before the wait began.
  ready_.wait(lock, [this] { return sig_.has_value(); });
  int sig = *sig_;
  sig_.reset();
  return sig;
}

void startSignalTask(std::function<void()> onUsr1, std::function<void()> onUsr2) {
  sigset_t set = userSignals();
  const timespec now{0, 0};
  // A zero timeout polls: each call removes one pending signal, and -1 with none left ends the
  // loop.
  while (sigtimedwait(&set, nullptr, &now) > 0) {
  }
  // Both threads live as long as the process.
  auto* slot = new SignalSlot;
  std::thread([slot, set] {
    for (;;) {
      int sig = sigwaitinfo(&set, nullptr);
      if (sig > 0) slot->offer(sig);
    }
  }).detach();
  std::thread([slot, onUsr1 = std::move(onUsr1), onUsr2 = std::move(onUsr2)] {
    for (;;) {
      int sig = slot->take();
      try {
        if (sig == SIGUSR1 && onUsr1) onUsr1();
        if (sig == SIGUSR2 && onUsr2) onUsr2();
      } catch (...) {
        // A failed dump must not end the signal task.
      }
    }
  }).detach();
}

}  // namespace vux
