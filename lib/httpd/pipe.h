#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vux::httpd {

// Carries one reply from the thread that produces it to the connection's I/O thread.
// The producer blocks while `capacity` bytes wait unsent, so a reader that stops reading
// holds back its producer instead of letting the reply pile up in memory; the I/O thread
// never blocks on it.
class ReplyPipe {
 public:
  // `wake` is called (on the producer's thread) when data or the end arrive while the
  // I/O side waits for them; it must only schedule work on the I/O thread.
  ReplyPipe(size_t capacity, std::function<void()> wake);

  // Producer side. Queues `data`, waiting for room as needed. False once cancelled: the
  // connection is gone and nothing more will be sent.
  bool push(std::string_view data);
  // The reply is whole; `keepAlive` tells whether the connection may carry another.
  void finish(bool keepAlive);

  // I/O side. Moves what is queued into `out` (which must be empty). Returns true when
  // something was taken or the reply is finished; otherwise the next push or finish
  // calls `wake`.
  bool take(std::string& out);
  bool keepAlive() const;
  // Ends the reply from the I/O side: the producer's pushes fail from now on.
  void cancel();
  // Whether cancel() was called: the peer is gone, and so is any point in producing.
  bool cancelled() const;

 private:
  const size_t capacity_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable room_;
  std::string queued_;
  bool waiting_ = false;  // the I/O side found nothing and waits for `wake`
  bool finished_ = false;
  bool keepAlive_ = false;
  bool cancelled_ = false;
};

}  // namespace vux::httpd
