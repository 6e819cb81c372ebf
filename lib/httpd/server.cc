// The server: one I/O thread runs every connection (accepting here, each connection's
// requests and replies in its session), all asynchronously, so that no client can hold
// up another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <optional>

#include "httpd/httpd.h"
#include "httpd/listen.h"
#include "httpd/session.h"
#include "log/log.h"
#include "text/errno.h"
#include "text/fd.h"
#include "text/text.h"

namespace vux::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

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

// "host:port" of a socket's own address, as error texts show it.
std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

}  // namespace

struct Server::Impl {
  Impl(const Router& router, Limits limits)
      : core(router, limits), retry(core.ioc), acceptor(core.ioc) {}

  void accept();
  void startSession(int fd);
  void stop(std::string why) {
    failure = std::move(why);
    core.work.reset();
    core.ioc.stop();
  }

  Core core;
  asio::steady_timer retry;  // the pause after a temporary accept failure
  tcp::acceptor acceptor;
  std::string local;
  tcp protocol = tcp::v4();  // the listener's, and so every connection's
  long long pauseMs = 0;
  std::optional<std::string> failure;
};

void Server::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec) return stop(fmt::format("accept tcp {}: {}", local, ec.message()));
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (!temporaryAcceptError(err)) {
          return stop(fmt::format("accept tcp {}: accept4: {}", local, text::errnoText(err)));
        }
        pauseMs = pauseMs == 0 ? 5 : std::min(pauseMs * 2, 1000LL);
        log::printf("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", local,
                    text::errnoText(err), text::shortDuration(pauseMs));
        retry.expires_after(std::chrono::milliseconds(pauseMs));
        retry.async_wait([this](error_code) { accept(); });
        return;
      }
      pauseMs = 0;
      startSession(fd);
    }
    accept();
  });
}

void Server::Impl::startSession(int fd) {
  Fd owned(fd);  // closed here unless the socket takes it
  try {
    tcp::socket socket(core.ioc);
    socket.assign(protocol, owned.get());
    (void)owned.release();  // the socket's now, closed with it
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // a reply's pieces go out at once
    httpd::startSession(std::move(socket), core);
  } catch (const std::exception&) {
    // No memory for the session, or a socket that refused the descriptor: this
    // connection only is lost.
  }
}

Server::Server(const Router& router, Limits limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

Server::~Server() = default;

std::string Server::serve(int listenFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fmt::format("serve tcp: getsockname: {}", text::errnoText(errno));
  }
  impl_->local = addressText(ss);
  impl_->protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  // Accepting must never block the I/O thread.
  const int flags = ::fcntl(listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fmt::format("serve tcp {}: fcntl: {}", impl_->local, text::errnoText(errno));
  }
  error_code ec;
  impl_->acceptor.assign(impl_->protocol, listenFd, ec);
  if (ec) return fmt::format("accept tcp {}: {}", impl_->local, ec.message());
  impl_->accept();
  // Sessions catch what they expect; anything else (out of memory in the midst of a
  // step) leaves a session half done, so serving ends with it and the caller says why.
  try {
    impl_->core.ioc.run();
  } catch (const std::exception& e) {
    return fmt::format("serve tcp {}: {}", impl_->local, e.what());
  } catch (...) {
    return fmt::format("serve tcp {}: unknown exception", impl_->local);
  }
  return impl_->failure.value_or(fmt::format("serve tcp {}: stopped", impl_->local));
}

std::string Server::listenAndServe(const std::string& address) {
  auto listened = listenTCP(address);
  if (!listened) return listened.error();
  return serve(*listened);
}

}  // namespace vux::httpd
