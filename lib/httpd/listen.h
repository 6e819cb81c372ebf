#pragma once

#include <string>

#include "text/result.h"

namespace vux::httpd {

struct HostPort {
  std::string host;  // without brackets; empty means every address
  std::string port;
};

// Splits "host:port" ("[v6]:port" for IPv6). On failure returns the error's text, such
// as "missing port in address".
Result<HostPort> splitHostPort(const std::string& address);

// Opens a listening TCP socket on `address` (empty: ":80"). Returns the descriptor, or
// the error's text ("listen tcp: address x: missing port in address",
// "listen tcp :80: bind: address already in use").
Result<int> listenTCP(const std::string& address);

}  // namespace vux::httpd
