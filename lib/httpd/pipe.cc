/*
 * Passes reply bytes between two threads through one string under a mutex. push blocks on room_
 * while the string is full, and take swaps it out and frees the room. A take that finds nothing
 * sets waiting_; the next push or finish clears it and calls wake_ once, after releasing the lock.
 */
#include "httpd/pipe.h"

#include <algorithm>

namespace vux::httpd {

ReplyPipe::ReplyPipe(size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

bool ReplyPipe::push(std::string_view data) {
  while (!data.empty()) {
    bool wake = false;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return cancelled_ || queued_.size() < capacity_; });
      if (cancelled_) return false;
      // With capacity 10 and 7 bytes queued, a push of 5 adds 3 and waits to add the other 2.
      size_t n = std::min(data.size(), capacity_ - queued_.size());
      queued_.append(data.substr(0, n));
      data.remove_prefix(n);
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) wake_();
  }
  std::lock_guard lock(mu_);
  return !cancelled_;
}

void ReplyPipe::finish(bool keepAlive) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    keepAlive_ = keepAlive;
    wake = waiting_;
    waiting_ = false;
  }
  if (wake) wake_();
}

bool ReplyPipe::take(std::string& out) {
  {
    std::lock_guard lock(mu_);
    if (queued_.empty() && !finished_) {
      waiting_ = !cancelled_;
      return false;
    }
    // Once finished with nothing queued, this leaves out empty, which Session::doWrite reads as
    // the end.
    out.swap(queued_);
  }
  room_.notify_all();
  return true;
}

bool ReplyPipe::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool ReplyPipe::keepAlive() const {
  std::lock_guard lock(mu_);
  return keepAlive_;
}

void ReplyPipe::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    waiting_ = false;
    queued_.clear();
  }
  room_.notify_all();
}

}  // namespace vux::httpd
