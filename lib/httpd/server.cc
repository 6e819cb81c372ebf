// The connection side of the server: a blocking accept loop on the caller's thread, one
// I/O thread reading requests asynchronously (idle connections cost no thread), and one
// thread per request running the handler, which writes its reply synchronously.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "httpd/httpd.h"
#include "httpd/listen.h"
#include "httpd/path.h"
#include "httpd/writer.h"
#include "log/log.h"

namespace vux::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 1048576 + 4096;

// Collects a request's line and header fields; a body is read to its end and dropped,
// since handlers never see bodies. Fields are kept in plain strings: the library's own
// field container cannot hold a value over 64 KiB, and header blocks up to the limit
// must be served.
class RequestParser : public http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return &v;
    }
    return nullptr;
  }

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, beast::error_code& ec) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = v;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
    ec = {};
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

using Parser = RequestParser;

// Writes `data` whole to a blocking socket; false when the peer has gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // the I/O thread made the socket non-blocking
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::function<bool(std::string_view)> sinkFor(int fd) {
  return [fd](std::string_view data) { return sendAll(fd, data); };
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router)
      : socket_(std::move(socket)), router_(router), lingerTimer_(socket_.get_executor()) {}

  void readNext() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    http::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return replyAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return closeNow();
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return replyAndClose(400, "400 Bad Request");
    }
    if (ec) return closeNow();
    dispatch();
  }

  void dispatch() {
    auto parsed = std::make_shared<RequestParser>(std::move(*parser_));
    parser_.reset();
    auto request = std::make_shared<Request>();
    request->method = parsed->method;
    request->target = parsed->target;
    request->version = parsed->version == 10 ? 10 : 11;
    request->header = [parsed](std::string_view name) -> std::string_view {
      const std::string* v = parsed->find(name);
      return v == nullptr ? std::string_view() : std::string_view(*v);
    };
    if (request->version == 11 && parsed->find("Host") == nullptr) {
      return replyAndClose(400, "400 Bad Request: missing required Host header");
    }
    const std::string& target = request->target;
    std::string_view pathAndQuery = target;
    if (request->method == "CONNECT") {
      pathAndQuery = {};
    } else if (target == "*") {
      if (request->method != "OPTIONS") return replyAndClose(400, "400 Bad Request");
      pathAndQuery = {};
    } else if (size_t scheme = target.find("://");
               target[0] != '/' && scheme != std::string::npos) {
      // Absolute form: scheme and authority play no part in routing.
      size_t slash = target.find('/', scheme + 3);
      pathAndQuery = slash == std::string::npos ? std::string_view("/")
                                                : std::string_view(target).substr(slash);
    } else if (target[0] != '/') {
      return replyAndClose(400, "400 Bad Request");
    }
    size_t q = pathAndQuery.find('?');
    request->path = std::string(pathAndQuery.substr(0, q));
    if (q != std::string_view::npos) request->query = std::string(pathAndQuery.substr(q + 1));
    bool keepAlive = parsed->keep_alive();
    if (target == "*") {  // OPTIONS *: an empty reply, no handler
      ResponseBuffer writer(*request, keepAlive, sinkFor(socket_.native_handle()));
      bool keep = writer.finish();
      return keep ? readNext() : closeGracefully();
    }

    try {
      std::thread([self = shared_from_this(), request, parsed, keepAlive] {
        try {
          self->runHandler(*request, keepAlive);
        } catch (...) {
          // Nothing may leave a thread; the session ends with its socket.
        }
      }).detach();
    } catch (...) {
      // No thread to run the handler on: refuse this request rather than fall over.
      replyAndClose(503, "503 Service Unavailable");
    }
  }

  // Runs on the request's own thread; the session has no other operation pending.
  void runHandler(const Request& request, bool keepAlive) {
    bool keep = false;
    {
      ResponseBuffer writer(request, keepAlive, sinkFor(socket_.native_handle()));
      try {
        router_.serve(request, writer);
        keep = writer.finish();
      } catch (...) {
        keep = false;  // a failed handler ends its connection
      }
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), keep] {
      if (keep) {
        self->readNext();
      } else {
        self->closeGracefully();
      }
    });
  }

  void replyAndClose(int status, std::string_view body) {
    std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, std::string(http::obsolete_reason(static_cast<http::status>(status))), body);
    sendAll(socket_.native_handle(), reply);
    closeGracefully();
  }

  // Closes after the peer has had a moment to read the reply: closing with unread input
  // would send a reset that can destroy the reply in flight.
  void closeGracefully() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingerTimer_.expires_after(std::chrono::milliseconds(500));
    lingerTimer_.async_wait([self = shared_from_this()](beast::error_code) { self->closeNow(); });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    beast::error_code ec;
    lingerTimer_.cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  const Router& router_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  asio::steady_timer lingerTimer_;
  char drainBuffer_[512];
};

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

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string serve(int listenFd, const Router& router) {
  // The I/O context lives as long as the process: serving never ends but with an error,
  // after which the process ends too, so sessions may still refer to it.
  static auto* ioc = new asio::io_context(1);
  static auto* work =
      new asio::executor_work_guard<asio::io_context::executor_type>(ioc->get_executor());
  (void)work;
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          // A session's failure must not end the others.
        }
      }
    }).detach();
  });

  const std::string local = localAddress(listenFd);
  long long pauseMs = 0;
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (!temporaryAcceptError(err)) {
        return fmt::format("accept tcp {}: accept4: {}", local, errnoText(err));
      }
      pauseMs = pauseMs == 0 ? 5 : std::min(pauseMs * 2, 1000LL);
      log::printf("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", local,
                  errnoText(err), shortDuration(pauseMs));
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      continue;
    }
    pauseMs = 0;
    try {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      tcp::socket socket(*ioc);
      socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
      auto session = std::make_shared<Session>(std::move(socket), router);
      asio::post(*ioc, [session] { session->readNext(); });
    } catch (...) {
      ::close(fd);
    }
  }
}

std::string listenAndServe(const std::string& address, const Router& router) {
  auto listened = listenTCP(address);
  if (auto* err = std::get_if<std::string>(&listened)) return *err;
  return serve(std::get<int>(listened), router);
}

}  // namespace vux::httpd
