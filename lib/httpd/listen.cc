/*
 * Turns an address text into a listening TCP socket. splitHostPort separates host and port by text
 * alone; listenTCP then resolves both, fills one socket address and goes through socket, bind and
 * listen. Each failure returns a text saying what went wrong, and an Fd owns the descriptor until
 * success hands it to the caller.
 */
#include "httpd/listen.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/errno.h"
#include "text/fd.h"

namespace vux::httpd {

Result<HostPort> splitHostPort(const std::string& addr) {
  size_t i = addr.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  HostPort hp;
  // Where the search for stray brackets starts: past the pair that encloses the host, else at the
  // beginning. For "[::1]:80" j is 1 and k is 5, so only further brackets count.
  size_t j = 0, k = 0;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon must follow the bracket directly. In "[::1]:80:1" the bracket is at 4 and the
    // last colon at 8, so there are too many.
    if (end + 1 != i) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    hp.host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = addr.substr(0, i);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  hp.port = addr.substr(i + 1);
  return hp;
}

Result<int> listenTCP(const std::string& given) {
  const std::string address = given.empty() ? ":80" : given;
  auto split = splitHostPort(address);
  if (!split) {
    return fail(fmt::format("listen tcp: address {}: {}", address, split.error()));
  }
  const HostPort& hp = *split;

  int port = 0;
  // An empty port stays 0, and bind then picks a free one.
  if (!hp.port.empty()) {
    bool numeric = hp.port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      // The length test comes first, since std::stoi throws on a number too long for an int. It
      // also refuses "000080", though its value is 80.
      if (hp.port.size() > 5 || std::stoi(hp.port) > 65535) {
        return fail(fmt::format("listen tcp: address {}: invalid port", address));
      }
      port = std::stoi(hp.port);
    } else {
      servent* s = getservbyname(hp.port.c_str(), "tcp");  // called once, before any task
      if (s == nullptr)
        return fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", hp.port));
      port = ntohs(static_cast<uint16_t>(s->s_port));
    }
  }

  // Large enough for either family; a4 and a6 below are two views of it.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (hp.host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, hp.host.c_str(), &a4->sin_addr) == 1) {
      family = AF_INET;
    } else if (inet_pton(AF_INET6, hp.host.c_str(), &a6->sin6_addr) == 1) {
      family = AF_INET6;
    } else {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(hp.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return fail(fmt::format("listen tcp: lookup {}: no such host", hp.host));
      }
      // Prefer an IPv4 address when the name has both.
      addrinfo* pick = res;
      for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
          pick = r;
          break;
        }
      }
      // Copied before freeaddrinfo releases the list. The lookup named no service, so the port is
      // filled in afterwards.
      std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
      family = pick->ai_family;
      freeaddrinfo(res);
    }
    if (family == AF_INET) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a4;
    } else {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a6;
    }
  }

  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd && hp.host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 on this machine: every IPv4 address instead.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    // Cleared because the IPv6 fields written earlier share these bytes.
    ss = {};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
    family = AF_INET;
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd) return fail(fmt::format("listen tcp {}: socket: {}", address, text::errnoText(errno)));
  // On Linux SO_REUSEADDR lets a restarted server bind despite old connections in TIME_WAIT, yet a
  // port with a live listener still fails with "address already in use".
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && hp.host.empty()) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // IPv4 as well
  }
  // The descriptor is closed on the way out of a failure, after its text is made.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(fmt::format("listen tcp {}: bind: {}", address, text::errnoText(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(fmt::format("listen tcp {}: listen: {}", address, text::errnoText(errno)));
  }
  // From here the caller must close the descriptor.
  return fd.release();
}

}  // namespace vux::httpd
