// The request: bytes from a client through the server's own parser and head checks, with
// its header limit, then its target routing, the router (path canonicalisation, 301
// replies) and the reply writer.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "httpd/path.h"
#include "httpd/request.h"
#include "httpd/writer.h"

namespace {

const vux::httpd::Router& router() {
  static const vux::httpd::Router r = [] {
    vux::httpd::Router r;
    r.handle("/metrics", [](const vux::httpd::Request& req, vux::httpd::ResponseWriter& w) {
      // Long enough to stream: exercises chunked and until-close replies.
      w.setHeader("Content-Type", std::string(req.header("Accept")));
      w.write(std::string(vux::httpd::ResponseBuffer::kBufferSize + 1, 'm'));
    });
    r.handle("/", [](const vux::httpd::Request& req, vux::httpd::ResponseWriter& w) {
      w.write(req.query);
    });
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vux::httpd::RequestParser parser;
  parser.header_limit(vux::httpd::kHeaderLimit);
  parser.body_limit(vux::httpd::kBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (parser.refusal) {
    // A refused head stops the parse before any body byte.
    const int status = parser.refusal->status;
    if ((status != 400 && status != 501) || parser.refusal->body.empty()) std::abort();
    return 0;
  }
  if (ec || !parser.is_header_done()) return 0;

  vux::httpd::Request req;
  req.method = parser.method;
  req.target = parser.target;
  req.version = parser.version == 10 ? 10 : 11;
  req.header = [&parser](std::string_view name) {
    return parser.find(name).value_or(std::string_view());
  };
  auto routed = vux::httpd::routeTarget(req.method, req.target);
  if (routed.refusal) {
    if (routed.refusal->status != 400) std::abort();
    return 0;
  }
  req.path = std::move(routed.path);
  req.query = std::move(routed.query);
  // The query is what follows the path's first '?', never part of the path.
  if (req.path.find('?') != std::string::npos) std::abort();
  if (req.path.empty()) return 0;  // CONNECT and OPTIONS *: nothing to route
  if (req.path[0] != '/') std::abort();

  // Canonicalising twice changes nothing, and the result is always absolute.
  std::string canonical = vux::httpd::canonicalPath(req.path);
  if (canonical.empty() || canonical[0] != '/' ||
      vux::httpd::canonicalPath(canonical) != canonical) {
    std::abort();
  }

  std::string reply;
  {
    vux::httpd::ResponseBuffer writer(req, parser.keep_alive(), [&reply](std::string_view d) {
      reply.append(d);
      return true;
    });
    router().serve(req, writer);
    writer.finish();
  }
  if (reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  // A redirect goes to the canonical path, which routes without a further redirect.
  if (canonical != req.path &&
      reply.find("\r\nLocation: " + vux::httpd::redirectPath(canonical)) == std::string::npos) {
    std::abort();
  }
  // And never to another host: a browser reads a backslash as a slash.
  if (size_t at = reply.find("\r\nLocation: ");
      at != std::string::npos &&
      (reply.compare(at + 12, 2, "//") == 0 || reply.compare(at + 12, 2, "/\\") == 0)) {
    std::abort();
  }
  return 0;
}
