// One connection's session: reading requests, routing them, writing replies and keeping
// the deadlines, all asynchronously on the I/O thread. A request's handler runs on a
// worker thread and hands its reply to the session through a bounded pipe; only the
// session writes to its socket.
#include "httpd/session.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "httpd/acks.h"
#include "httpd/pipe.h"
#include "httpd/request.h"
#include "httpd/writer.h"
#include "memory/heap.h"

namespace vux::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How far a handler may run ahead of its reader: enough for the socket to stay busy,
// little enough that thousands of slow readers cost little memory.
constexpr size_t kPipeCapacity = size_t{64} * 1024;
// How long a closing connection is still read (and the input thrown away), so that
// unread input does not turn the close into a reset that destroys the reply in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Reads of a request: small for a head (most are a few hundred bytes), growing with it;
// at most this much at once.
constexpr size_t kFirstRead = 4096;
constexpr size_t kMaxRead = size_t{64} * 1024;
// What counts as a burst: once this many connections, or this many bytes of heads held at
// once, fell to a quarter, freed memory is given back.
constexpr size_t kConnectionBurst = 512;
constexpr size_t kHeadBurst = size_t{8} * 1024 * 1024;

class Session;

// A request of a session that waits without a thread. It holds its session until the
// wait ends (resume, refuse) or the session does (end); only the I/O thread touches
// `session_` and `gone_`.
class SessionWait : public Waiting, public std::enable_shared_from_this<SessionWait> {
 public:
  SessionWait(std::shared_ptr<Session> session, std::shared_ptr<const Request> request,
              bool keepAlive);
  void resume(Step step) override;
  void refuse(int status) override;
  void onGone(std::function<void()> gone) override { gone_ = std::move(gone); }
  // The session ended while the request waited.
  void end();

 private:
  const asio::any_io_executor io_;
  std::shared_ptr<Session> session_;
  const std::shared_ptr<const Request> request_;
  const bool keepAlive_;
  std::function<void()> gone_;
};

// One connection, from accept to close. Every step runs on the I/O thread; each step
// starts the next asynchronous operation, and every failure ends in fail().
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& server)
      : stream_(std::move(socket)),
        server_(server),
        headShare_(server.heads),
        acks_(server.ioc.get_executor(), server.limits.stall),
        lingerTimer_(server.ioc) {
    server_.opened();
  }
  // Holds no share of the head budget by then unless it ends on the I/O thread (the
  // share's end gives it back): a share is given back before any handler can hold the
  // session.
  ~Session() { server_.closed(); }

  void start() { doReadRequest(); }
  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  // Waits for the first byte of the next request, for at most the idle time. Only one
  // byte is asked for, so an idle connection holds no read buffer.
  void doReadRequest() {
    if (buffer_.size() > 0) return startRequest(Clock::now());  // pipelined
    buffer_.shrink_to_fit();  // an idle connection keeps no buffer and no parser
    stream_.expires_after(server_.limits.idle);
    stream_.async_read_some(
        asio::buffer(&first_, 1),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onFirstByte(ec, n); });
  }

  void onFirstByte(beast::error_code ec, size_t n) {
    if (ec || n == 0) return fail();  // the peer left, or the idle time ran out
    buffer_.commit(asio::buffer_copy(buffer_.prepare(1), asio::buffer(&first_, 1)));
    startRequest(Clock::now());
  }

  // The head must be whole within the head time from its first byte; a body then only
  // has to keep coming.
  void startRequest(Clock::time_point firstByte) {
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    headRead_ = false;
    stream_.expires_at(firstByte + server_.limits.head);
    parse();
  }

  // Feeds what is buffered to the parser, and reads more while it needs more. Every part
  // of a request is bounded: the head by its limit, a body by its own, and what the
  // parser holds back of a body (a chunk-size line or the trailer) by a few KiB.
  void parse() {
    for (;;) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (parser_->refusal) return refuse(*parser_->refusal);
      if (ec && ec != http::error::need_more) return onParseError(ec);
      if (!headRead_ && parser_->is_header_done()) {
        headRead_ = true;
        countHeadBytes(0);
        buffer_.shrink_to_fit();  // the head is parsed: keep only what follows it
        stream_.expires_after(server_.limits.stall);
        if (!parser_->is_done() && expectsContinue(parser_->version, parser_->fields)) {
          return sendContinue();
        }
      }
      if (parser_->is_done()) return handle();
      if (ec == http::error::need_more || buffer_.size() == 0) return readMore();
    }
  }

  void readMore() {
    size_t want = std::clamp(buffer_.size(), kFirstRead, kMaxRead);
    if (!headRead_) {
      if (buffer_.size() >= kHeaderLimit)
        return refuse({431, "431 Request Header Fields Too Large"});
      want = std::min(want, kHeaderLimit - buffer_.size());
    } else {
      if (buffer_.size() > kChunkLineLimit) return refuse({400, "400 Bad Request"});
      stream_.expires_after(server_.limits.stall);  // the peer must keep the body coming
    }
    // The buffer's whole size counts: it grows by doubling, and its memory is what matters.
    auto room = buffer_.prepare(want);
    if (!headRead_ && !countHeadBytes(buffer_.capacity())) {
      return refuse({503, "503 Service Unavailable"});
    }
    stream_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->fail();  // left, timed out, or failed
      self->buffer_.commit(n);
      self->parse();
    });
  }

  // Accounts for `bytes` of head held by this connection. False when the budget cannot
  // cover them.
  bool countHeadBytes(size_t bytes) {
    if (!headShare_.set(bytes)) return false;
    if (bytes == 0) server_.headsReleased();
    return true;
  }

  void onParseError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse({431, "431 Request Header Fields Too Large"});
    }
    if (ec == http::error::body_limit) return refuse({413, "413 Payload Too Large"});
    refuse({400, "400 Bad Request"});
  }

  // A client that sent "Expect: 100-continue" waits for a word before sending its body.
  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    acks_.wrote(kContinue.size());
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->fail();
                        self->watchAcks();
                        self->parse();  // a body may have come without waiting for it
                      });
  }

  // Routes the request: to the empty reply of OPTIONS *, to its handler on a worker
  // thread, or to a wait that holds no thread.
  void handle() {
    auto parsed = std::shared_ptr<RequestParser>(std::move(parser_));
    auto request = std::make_shared<Request>();
    request->method = parsed->method;
    request->target = parsed->target;
    request->version = parsed->version == 10 ? 10 : 11;
    request->header = [parsed](std::string_view name) {
      return parsed->find(name).value_or(std::string_view());
    };
    const std::string& target = request->target;
    RoutedTarget routed = routeTarget(request->method, target);
    if (routed.refusal) return refuse(std::move(*routed.refusal));
    request->path = std::move(routed.path);
    request->query = std::move(routed.query);
    const bool keepAlive = parsed->keep_alive();

    if (target == "*") {  // OPTIONS *: an empty reply, no handler
      auto pipe = startReply();
      ResponseBuffer writer(*request, keepAlive,
                            [&pipe](std::string_view d) { return pipe->push(d); });
      pipe->finish(writer.finish());
      return doWrite();
    }
    parser_.reset();
    countHeadBytes(0);
    if (peekPeer() < 0) return fail();  // gone already: start no work for it
    auto waiting = std::make_shared<SessionWait>(shared_from_this(), request, keepAlive);
    Handler handler = server_.router.start(*request, waiting);
    if (!handler) {  // kept waiting: the I/O thread holds the request until it resumes
      waiting_ = std::move(waiting);
      return watchPeer();
    }
    auto pipe = startReply();
    bool started = false;
    try {
      started = server_.workers.run([handler = std::move(handler), pipe, request, keepAlive] {
        runHandler(handler, *request, keepAlive, *pipe);
      });
    } catch (const std::bad_alloc&) {
      started = false;  // no memory for the task: as when no thread can start
    }
    // No thread to run the handler on: refuse this request rather than fall over.
    if (!started) return refuse({503, "503 Service Unavailable"});
    watchPeer();
    doWrite();
  }

  // On the handler's thread: the handler writes into the pipe, never to the socket.
  static void runHandler(const Handler& handler, const Request& request, bool keepAlive,
                         ReplyPipe& pipe) {
    bool keep = false;
    try {
      ResponseBuffer writer(
          request, keepAlive, [&pipe](std::string_view d) { return pipe.push(d); },
          [&pipe] { return !pipe.cancelled(); });
      handler(request, writer);
      keep = writer.finish();
    } catch (...) {
      keep = false;  // a failed handler ends its connection; nothing leaves the thread
    }
    pipe.finish(keep);
  }

  // What the socket tells now of the peer without taking any input: -1 it has reset the
  // connection, 0 nothing new, 1 input or its end is there.
  int peekPeer() {
    char c;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return 1;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }

  // While a handler works, a peer that resets the connection ends it at once, so that its
  // handler learns it (and may stop) even before it writes. A peer that only half-closes
  // still gets its reply; input that arrives early is the next request and stays unread.
  void watchPeer() {
    const unsigned round = ++watchRound_;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), round](beast::error_code ec) {
                                  if (ec || round != self->watchRound_) return;
                                  const int seen = self->peekPeer();
                                  if (seen < 0) return self->fail();
                                  if (seen == 0) return self->watchPeer();  // woken for nothing
                                  ++self->watchRound_;  // input or its end: watch no more
                                });
  }

  void stopWatchingPeer() {
    ++watchRound_;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // A reply the server gives itself, after which the connection ends.
  void refuse(Refusal refusal) {
    releaseInput();
    auto pipe = startReply();
    pipe->push(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        refusal.status,
        std::string(http::obsolete_reason(static_cast<http::status>(refusal.status))),
        refusal.body));
    pipe->finish(false);
    doWrite();
  }

  // Input is of no more use once the connection is to end: its memory goes at once, not
  // when the connection has closed.
  void releaseInput() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    countHeadBytes(0);
  }

  std::shared_ptr<ReplyPipe> startReply() {
    parser_.reset();
    countHeadBytes(0);
    // The pipe wakes this session when a handler delivers while nothing is being written.
    auto wake = [self = shared_from_this(), io = stream_.get_executor()] {
      asio::post(io, [self] { self->doWrite(); });
    };
    pipe_ = std::make_shared<ReplyPipe>(kPipeCapacity, std::move(wake));
    return pipe_;
  }

  // Writes what the pipe holds; once the reply is whole, reads the next request or
  // closes. Stops when the pipe is empty: the next delivery calls it again.
  void doWrite() {
    if (writing_) return;
    if (steps_) return writeSteps();
    if (!pipe_ || !pipe_->take(out_)) return;
    if (!out_.empty()) return doWriteSome();
    const bool keep = pipe_->keepAlive();
    pipe_.reset();  // also ends the pipe's hold on this session
    endReply(keep);
  }

 public:
  // The wait is over: the reply is made here, a step each time the last one was sent.
  void onResumed(Step step, const Request& request, bool keepAlive) {
    waiting_.reset();
    steps_ = std::make_unique<Steps>(Steps{.writer = ResponseBuffer(request, keepAlive,
                                                                    [this](std::string_view d) {
                                                                      out_.append(d);
                                                                      return true;
                                                                    }),
                                           .step = std::move(step)});
    doWrite();
  }

  // The wait ended without a reply to make: the server's own, or none.
  void onRefused(int status) {
    waiting_.reset();
    if (status == 0) return fail();
    refuse({status,
            fmt::format("{} {}", status,
                        std::string(http::obsolete_reason(static_cast<http::status>(status))))});
  }

 private:
  void writeSteps() {
    Steps& s = *steps_;
    if (out_.empty() && !s.done) {
      // A step that throws ends its connection, as a failed handler does.
      try {
        if (!s.step(s.writer)) {
          s.done = true;
          s.keep = s.writer.finish();
        }
      } catch (...) {
        return fail();
      }
    }
    if (!out_.empty()) return doWriteSome();
    // Nothing to send yet (the writer holds it back): the next step comes later, so that
    // other connections get their turn between steps.
    if (!s.done) {
      return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
    }
    const bool keep = s.keep;
    steps_.reset();
    endReply(keep);
  }

  // The reply is whole: the next request, or the end.
  void endReply(bool keep) {
    stopWatchingPeer();
    resetOnClose(false);
    std::string().swap(out_);
    if (keep) return doReadRequest();
    closeGracefully();
  }

  // One write at a time, each allowed the stall time: a reader that takes any byte in
  // that time keeps its connection however slow it is.
  void doWriteSome() {
    writing_ = true;
    resetOnClose(true);
    stream_.expires_after(server_.limits.stall);
    stream_.async_write_some(
        asio::buffer(out_.data() + sent_, out_.size() - sent_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onWriteSome(ec, n); });
  }

  void onWriteSome(beast::error_code ec, size_t n) {
    writing_ = false;
    if (ec) return fail();
    sent_ += n;
    acks_.wrote(n);
    watchAcks();
    if (sent_ < out_.size()) return doWriteSome();
    out_.clear();
    sent_ = 0;
    doWrite();
  }

  // A reader that takes nothing of what the kernel holds for it for the stall time is
  // reset, which frees what the kernel holds.
  void watchAcks() {
    acks_.watch(stream_.socket().native_handle(), [self = shared_from_this()](bool stalled) {
      if (!self->stream_.socket().is_open()) return;
      if (stalled) {
        self->resetOnClose(true);
        return self->fail();
      }
      if (self->draining_) self->fail();  // the close was waiting for this
    });
  }

  // While a reply is written, a connection that ends (its reader stalled or left) ends
  // with a reset: what the kernel still holds for the peer is thrown away at once,
  // rather than kept until the kernel gives up on a peer that reads nothing.
  void resetOnClose(bool on) {
    if (resetOnClose_ == on) return;
    resetOnClose_ = on;
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(on, 0), ignored);
  }

  // The reply is whole and the connection ends: input is still read (and dropped) for a
  // moment, and a reply the kernel still holds for a reader that takes it is given the
  // time it needs (the acknowledgement watch ends the connection once it arrived or
  // stalled).
  void closeGracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_never();
    doDrain();
    lingerTimer_.expires_after(kLinger);
    lingerTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->stream_.socket().is_open()) return;
      if (self->acks_.active() && unacknowledged(self->stream_.socket().native_handle()) > 0) {
        self->draining_ = true;
        return;
      }
      self->fail();
    });
  }

  void doDrain() {
    stream_.async_read_some(asio::buffer(server_.discard),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) return self->doDrain();
                              if (ec == asio::error::eof) return;  // the timer decides
                              self->fail();
                            });
  }

  // The one way a connection ends: a handler still producing is told, and the socket
  // closes, which ends every operation still pending on it.
  void fail() {
    if (pipe_) {
      pipe_->cancel();
      pipe_.reset();
    }
    steps_.reset();
    if (waiting_) {
      auto keep = shared_from_this();  // the wait may hold the last reference
      std::exchange(waiting_, nullptr)->end();
    }
    releaseInput();
    acks_.cancel();
    lingerTimer_.cancel();
    stream_.close();
  }

  beast::tcp_stream stream_;
  Core& server_;
  beast::flat_buffer buffer_;              // input not yet parsed (pipelined requests)
  std::unique_ptr<RequestParser> parser_;  // only while a request is read
  std::shared_ptr<ReplyPipe> pipe_;        // only while a handler's reply is written
  // A reply made on this thread in steps.
  struct Steps {
    ResponseBuffer writer;
    Step step;
    bool done = false;
    bool keep = false;
  };
  std::unique_ptr<Steps> steps_;          // only while such a reply is written
  std::shared_ptr<SessionWait> waiting_;  // only while a request waits without a thread
  std::string out_;                       // taken from the pipe, being written
  size_t sent_ = 0;
  bool writing_ = false;
  bool resetOnClose_ = false;
  bool headRead_ = false;
  HeadBudget::Share headShare_;  // this connection's share of the head budget
  unsigned watchRound_ = 0;
  AckWatch acks_;                   // what the peer has acknowledged of the replies
  asio::steady_timer lingerTimer_;  // the moment a closing connection is kept
  bool draining_ = false;
  char first_ = 0;
};

SessionWait::SessionWait(std::shared_ptr<Session> session, std::shared_ptr<const Request> request,
                         bool keepAlive)
    : io_(session->executor()),
      session_(std::move(session)),
      request_(std::move(request)),
      keepAlive_(keepAlive) {}

void SessionWait::resume(Step step) {
  asio::post(io_, [self = shared_from_this(), step = std::move(step)]() mutable {
    self->gone_ = nullptr;
    if (auto session = std::exchange(self->session_, nullptr)) {
      session->onResumed(std::move(step), *self->request_, self->keepAlive_);
    }
  });
}

void SessionWait::refuse(int status) {
  asio::post(io_, [self = shared_from_this(), status] {
    self->gone_ = nullptr;
    if (auto session = std::exchange(self->session_, nullptr)) session->onRefused(status);
  });
}

void SessionWait::end() {
  session_.reset();
  if (auto gone = std::exchange(gone_, nullptr)) gone();
}

}  // namespace

void Core::opened() {
  const size_t n = ++open_;
  size_t peak = openPeak_.load();
  while (n > peak && !openPeak_.compare_exchange_weak(peak, n)) {
  }
}

void Core::closed() {
  const size_t n = --open_;
  size_t peak = openPeak_.load();
  // At a quarter of the peak, and once more when the last of many has gone (what the
  // remaining quarter held is spread over the heap).
  const bool fell =
      (peak >= kConnectionBurst && n <= peak / 4) || (n == 0 && peak >= kConnectionBurst / 8);
  if (fell && openPeak_.compare_exchange_strong(peak, n)) releaseMemory();
}

void Core::headsReleased() {
  if (heads.drained(kHeadBurst)) releaseMemory();
}

// Trimming a large heap takes a while: on a worker, never on the I/O thread. Without a
// thread it waits for the next burst's end or scrape.
void Core::releaseMemory() { workers.run(memory::releaseFreedMemory); }

void startSession(tcp::socket socket, Core& core) {
  std::make_shared<Session>(std::move(socket), core)->start();
}

}  // namespace vux::httpd
