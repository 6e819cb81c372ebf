#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace vux::httpd {

// Bytes written to a socket but not yet acknowledged by its peer: what the kernel still
// holds for it (0 when the socket cannot tell).
size_t unacknowledged(int fd);

// A write ends when the kernel has taken the bytes, and the kernel takes a whole reply of
// megabytes from a reader that reads nothing. So the stall time also counts from the
// last byte the peer acknowledged: the watch tells when the peer has taken nothing for
// that long, so that its connection can be reset and what the kernel holds for it freed.
// I/O thread only.
class AckWatch {
 public:
  AckWatch(const boost::asio::any_io_executor& io, std::chrono::milliseconds stall)
      : timer_(io), stall_(stall) {}

  // `n` more bytes were written to the socket.
  void wrote(size_t n) { written_ += n; }

  // Watches `fd` until the peer has acknowledged all that was written, then calls
  // done(false), or until it acknowledged nothing more for the stall time: done(true).
  // Does nothing while a watch runs; cancel() ends it without a call.
  void watch(int fd, std::function<void(bool stalled)> done);
  void cancel();
  bool active() const { return active_; }

 private:
  void arm(int fd, std::function<void(bool)> done);
  void check(int fd, const std::function<void(bool)>& done);

  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds stall_;
  bool active_ = false;
  unsigned round_ = 0;              // a check begun before the last cancel() is dropped
  size_t written_ = 0, acked_ = 0;  // what was written, and acknowledged of it
  std::chrono::steady_clock::time_point ackedAt_;  // when acked_ last grew
};

}  // namespace vux::httpd
