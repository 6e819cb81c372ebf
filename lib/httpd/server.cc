// The connection side of the server. One I/O thread runs every connection: accepting,
// reading requests, writing replies and keeping the deadlines, all asynchronously, so
// that no client can hold up another. A request's handler runs on a thread of its own
// and hands its reply to the connection's session through a bounded pipe; only the
// session writes to its socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "httpd/httpd.h"
#include "httpd/listen.h"
#include "httpd/path.h"
#include "httpd/pipe.h"
#include "httpd/request.h"
#include "httpd/writer.h"
#include "log/log.h"
#include "text/errno.h"
#include "text/text.h"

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
// Connections taken from the listener in one go before the other sessions get a turn.
constexpr int kAcceptBatch = 64;

bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPERM:
    // Network errors already pending on the new connection, which accept passes on.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace

struct Server::Impl {
  Impl(const Router& r, Limits l)
      : router(r), limits(l), work(ioc.get_executor()), retry(ioc), acceptor(ioc) {}

  void accept();
  void startSession(int fd);

  const Router& router;
  const Limits limits;
  asio::io_context ioc{1};
  // Keeps the I/O thread running while every connection waits on a handler thread.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer retry;  // the pause after a temporary accept failure
  tcp::acceptor acceptor;
  std::string local;
  long long pauseMs = 0;
  std::optional<std::string> failure;
  // Input of closing connections is read into this and thrown away (I/O thread only).
  char discard[4096];
};

namespace {

// One connection, from accept to close. Every step runs on the I/O thread; each step
// starts the next asynchronous operation, and every failure ends in fail().
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {}

  void start() { doReadRequest(); }

 private:
  // Waits for the first byte of the next request, for at most the idle time. Only one
  // byte is asked for, so an idle connection holds no read buffer.
  void doReadRequest() {
    if (buffer_.size() > 0) return doReadHead(Clock::now());  // pipelined
    buffer_.shrink_to_fit();  // an idle connection keeps no buffer and no parser
    stream_.expires_after(server_.limits.idle);
    stream_.async_read_some(
        asio::buffer(&first_, 1),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onFirstByte(ec, n); });
  }

  void onFirstByte(beast::error_code ec, size_t n) {
    if (ec || n == 0) return fail();  // the peer left, or the idle time ran out
    buffer_.commit(asio::buffer_copy(buffer_.prepare(1), asio::buffer(&first_, 1)));
    doReadHead(Clock::now());
  }

  // The rest of the head, whole within the head time from its first byte.
  void doReadHead(Clock::time_point firstByte) {
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    stream_.expires_at(firstByte + server_.limits.head);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onReadHead(ec); });
  }

  void onReadHead(beast::error_code ec) {
    if (parser_->refusal) return refuse(*parser_->refusal);
    if (ec) return onReadError(ec);
    doReadBody();
  }

  // A body is read and dropped; the peer must keep it coming.
  void doReadBody() {
    if (parser_->is_done()) return handle();
    stream_.expires_after(server_.limits.stall);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->onReadError(ec);
                            self->doReadBody();
                          });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse({431, "431 Request Header Fields Too Large"});
    }
    if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return refuse({400, "400 Bad Request"});
    }
    fail();  // the peer left, the deadline passed, or the socket failed
  }

  // Routes the request: to the empty reply of OPTIONS *, or to its handler on a thread
  // of its own.
  void handle() {
    auto parsed = std::shared_ptr<RequestParser>(std::move(parser_));
    auto request = std::make_shared<Request>();
    request->method = parsed->method;
    request->target = parsed->target;
    request->version = parsed->version == 10 ? 10 : 11;
    request->header = [parsed](std::string_view name) -> std::string_view {
      const std::string* v = parsed->find(name);
      return v == nullptr ? std::string_view() : std::string_view(*v);
    };
    const std::string& target = request->target;
    RoutedTarget routed = routeTarget(request->method, target);
    if (routed.refusal) return refuse(std::move(*routed.refusal));
    request->path = std::move(routed.path);
    request->query = std::move(routed.query);
    const bool keepAlive = parsed->keep_alive();

    auto pipe = startReply();
    if (target == "*") {  // OPTIONS *: an empty reply, no handler
      ResponseBuffer writer(*request, keepAlive,
                            [&pipe](std::string_view d) { return pipe->push(d); });
      pipe->finish(writer.finish());
      return doWrite();
    }
    try {
      std::thread([&router = server_.router, pipe, request, keepAlive] {
        runHandler(router, *request, keepAlive, *pipe);
      }).detach();
    } catch (...) {
      // No thread to run the handler on: refuse this request rather than fall over.
      return refuse({503, "503 Service Unavailable"});
    }
    doWrite();
  }

  // On the handler's thread: the handler writes into the pipe, never to the socket.
  static void runHandler(const Router& router, const Request& request, bool keepAlive,
                         ReplyPipe& pipe) {
    bool keep = false;
    try {
      ResponseBuffer writer(request, keepAlive,
                            [&pipe](std::string_view d) { return pipe.push(d); });
      router.serve(request, writer);
      keep = writer.finish();
    } catch (...) {
      keep = false;  // a failed handler ends its connection; nothing leaves the thread
    }
    pipe.finish(keep);
  }

  // A reply the server gives itself, after which the connection ends.
  void refuse(Refusal refusal) {
    auto pipe = startReply();
    pipe->push(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        refusal.status,
        std::string(http::obsolete_reason(static_cast<http::status>(refusal.status))),
        refusal.body));
    pipe->finish(false);
    doWrite();
  }

  std::shared_ptr<ReplyPipe> startReply() {
    parser_.reset();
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
    if (!pipe_ || writing_) return;
    if (!pipe_->take(out_)) return;
    if (!out_.empty()) return doWriteSome();
    const bool keep = pipe_->keepAlive();
    pipe_.reset();  // also ends the pipe's hold on this session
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
    if (sent_ < out_.size()) return doWriteSome();
    out_.clear();
    sent_ = 0;
    doWrite();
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

  void closeGracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    doDrain();
  }

  void doDrain() {
    stream_.async_read_some(asio::buffer(server_.discard),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->fail();
                              self->doDrain();
                            });
  }

  // The one way a connection ends: a handler still producing is told, and the socket
  // closes, which ends every operation still pending on it.
  void fail() {
    if (pipe_) {
      pipe_->cancel();
      pipe_.reset();
    }
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;              // input not yet parsed (pipelined requests)
  std::unique_ptr<RequestParser> parser_;  // only while a request is read
  std::shared_ptr<ReplyPipe> pipe_;        // only while a reply is written
  std::string out_;                        // taken from the pipe, being written
  size_t sent_ = 0;
  bool writing_ = false;
  bool resetOnClose_ = false;
  char first_ = 0;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec) {
      failure = fmt::format("accept tcp {}: {}", local, ec.message());
      work.reset();
      ioc.stop();
      return;
    }
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (!temporaryAcceptError(err)) {
          failure = fmt::format("accept tcp {}: accept4: {}", local, text::errnoText(err));
          work.reset();
          ioc.stop();
          return;
        }
        pauseMs = pauseMs == 0 ? 5 : std::min(pauseMs * 2, 1000LL);
        log::printf("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", local,
                    text::errnoText(err), text::shortDuration(pauseMs));
        retry.expires_after(std::chrono::milliseconds(pauseMs));
        retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      pauseMs = 0;
      startSession(fd);
    }
    accept();
  });
}

void Server::Impl::startSession(int fd) {
  try {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp::socket socket(ioc);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // a reply's pieces go out at once
    std::make_shared<Session>(std::move(socket), *this)->start();
  } catch (...) {
    ::close(fd);  // no memory for the session: this connection only is lost
  }
}

Server::Server(const Router& router, Limits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

Server::~Server() = default;

std::string Server::serve(int listenFd) {
  impl_->local = localAddress(listenFd);
  int flags = ::fcntl(listenFd, F_GETFL);
  ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  impl_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd, ec);
  if (ec) return fmt::format("accept tcp {}: {}", impl_->local, ec.message());
  impl_->accept();
  while (!impl_->failure) {
    try {
      impl_->ioc.run();
    } catch (...) {
      // A session's failure must not end the others.
    }
  }
  return *impl_->failure;
}

std::string Server::listenAndServe(const std::string& address) {
  auto listened = listenTCP(address);
  if (!listened) return listened.error();
  return serve(*listened);
}

}  // namespace vux::httpd
