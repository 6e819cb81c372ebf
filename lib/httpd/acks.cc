/*
 * Polls the kernel's count of unacknowledged bytes on a timer to tell a slow reader from a stalled
 * one. Each check either ends the watch through done or arms the next one, and growth of the
 * acknowledged count restarts the stall time.
 */
#include "httpd/acks.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace vux::httpd {
namespace {

// How often a connection with a reply still unacknowledged checks on its reader.
constexpr int kChecksPerStall = 4;

}  // namespace

size_t unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

void AckWatch::watch(int fd, std::function<void(bool stalled)> done) {
  if (active_) return;
  active_ = true;
  ackedAt_ = std::chrono::steady_clock::now();
  acked_ = written_ - std::min(written_, unacknowledged(fd));
  arm(fd, std::move(done));
}

void AckWatch::cancel() {
  ++round_;
  timer_.cancel();
  active_ = false;
}

void AckWatch::arm(int fd, std::function<void(bool)> done) {
  timer_.expires_after(stall_ / kChecksPerStall);
  timer_.async_wait(
      [this, fd, round = round_, done = std::move(done)](boost::system::error_code ec) {
        // A handler already queued when cancel() runs still gets no error, so the captured round
        // is what tells it apart.
        if (ec || round != round_) return;  // cancelled: the connection ended
        check(fd, done);
      });
}

void AckWatch::check(int fd, const std::function<void(bool)>& done) {
  const size_t queued = unacknowledged(fd);
  if (queued == 0) {  // all acknowledged
    // Cleared before done runs, so that done may start a new watch.
    active_ = false;
    return done(false);
  }
  const size_t acked = written_ - std::min(written_, queued);
  if (acked > acked_) {
    acked_ = acked;
    ackedAt_ = std::chrono::steady_clock::now();
  } else if (std::chrono::steady_clock::now() - ackedAt_ >= stall_) {
    active_ = false;
    return done(true);
  }
  arm(fd, done);
}

}  // namespace vux::httpd
