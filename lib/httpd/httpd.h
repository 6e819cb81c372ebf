#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTP/1.x server: one listener, one session per connection, handlers that may
// block for as long as they like without holding up other connections, and replies
// streamed as the handler writes them.
namespace vux::httpd {

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent: path and query
  std::string path;    // the path part of target
  std::string query;   // the part after "?", without it; empty when none
  int version = 11;    // 10 or 11
  // The value of the first header field of that name (case-insensitive), or empty.
  std::function<std::string_view(std::string_view)> header;
  bool isHead() const { return method == "HEAD"; }
};

// The reply side of one request. Headers go out with the first flush of the body (or when
// the handler returns): a body the handler finished within the writer's buffer is sent
// with Content-Length, a longer one streams chunked (HTTP/1.1) or until close (HTTP/1.0).
// For HEAD requests the body is counted and dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void setStatus(int status) = 0;  // default 200; ignored once headers are sent
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Appends to the body. Returns false once the peer has gone away; later writes are
  // dropped and the connection is closed when the handler returns.
  virtual bool write(std::string_view data) = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Routes requests by exact path, after putting the path in canonical form (a request
// whose path is not canonical gets a 301 to the canonical path plus query). Every path
// without an exact route goes to the "/" route.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void serve(const Request& request, ResponseWriter& writer) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Listens on `address` ("host:port"; empty host: every address; empty address: ":80")
// and serves `router` until listening fails. Returns only with the error's text.
std::string listenAndServe(const std::string& address, const Router& router);

// Serves `router` on an already listening socket until accepting fails for good.
// Temporary accept failures (out of descriptors, memory, ...) are logged and retried.
std::string serve(int listenFd, const Router& router);

}  // namespace vux::httpd
