#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTP/1.x server: one listener, one session per connection, handlers that may
// block for as long as they like without holding up other connections, and replies
// streamed as the handler writes them. No client can hold up another: reading and
// writing never block the I/O thread.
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
  // Appends to the body; may wait while the peer is slow to read. Returns false once the
  // peer has gone away or stopped reading for too long: the handler should stop
  // producing, later writes are dropped and the connection is closed.
  virtual bool write(std::string_view data) = 0;
  // False once the server knows the peer has gone (it reset the connection, or a write
  // failed): a handler can skip work that nobody would receive.
  virtual bool connected() const { return true; }
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// The rest of a reply, made on the I/O thread a piece at a time, for a request that only
// had to wait for work done elsewhere. Each call writes the next piece (the writer takes
// it whole and never waits) and returns whether more is to come; the next call comes once
// that piece has been sent, so a slow reader holds one piece and no thread. A call must be
// short and must not block.
using Step = std::function<bool(ResponseWriter&)>;

// A request that waits without a thread of its own. The route that keeps it ends the
// wait once, from any thread, with resume() or refuse().
class Waiting {
 public:
  virtual ~Waiting() = default;
  // The reply goes on with `step` on the I/O thread.
  virtual void resume(Step step) = 0;
  // The server's own reply with that status ends the request and its connection, as when
  // no thread can start for a request (503); 0 ends the connection without a reply, as a
  // failed handler does.
  virtual void refuse(int status) = 0;
  // Called on the I/O thread when the connection ends while the request waits. Set only
  // from the starter that keeps the request.
  virtual void onGone(std::function<void()> gone) = 0;
};

// A route's first look at a request, on the I/O thread before any thread is taken for it,
// so it must not block. Returns the handler that serves the request on a worker thread,
// or none after keeping `waiting` to end the wait later.
using Starter = std::function<Handler(const Request&, const std::shared_ptr<Waiting>&)>;

// What serves a path: a handler, and optionally a starter that sees each request first.
// Called as a handler, a route serves on the calling thread.
struct Route {
  Route(Handler h) : handler(std::move(h)) {}  // implicit: a plain handler is a route
  Route(Handler h, Starter s) : handler(std::move(h)), start(std::move(s)) {}
  void operator()(const Request& request, ResponseWriter& writer) const {
    handler(request, writer);
  }

  Handler handler;
  Starter start;
};

// Routes requests by exact path, after putting the path in canonical form (a request
// whose path is not canonical gets a 301 to the canonical path plus query). Every path
// without an exact route goes to the "/" route.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void handle(std::string path, Route route);
  void serve(const Request& request, ResponseWriter& writer) const;
  // On the I/O thread: the handler to run on a worker thread for `request`, or none when
  // its route's starter keeps it waiting.
  Handler start(const Request& request, const std::shared_ptr<Waiting>& waiting) const;

 private:
  // The route of a request whose path is canonical (CONNECT: any), else none.
  const Route* find(const Request& request) const;

  std::vector<std::pair<std::string, Route>> routes_;
};

// How long a connection may keep the server waiting, and what it may hold meanwhile. A
// well-behaved scraper never meets any of these; they bound what a stalled or hostile
// client can hold.
struct Limits {
  // From the first byte of a request until its head (request line and header fields) is
  // whole.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  // While a request body is read or a reply written: how long the peer may make no
  // progress at all. For a reply, progress is what the peer acknowledges, not what the
  // kernel takes in: a reader that takes nothing that long is reset even when the whole
  // reply fits into the kernel's buffers, and its handler's writes fail from then on.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // Between requests on a kept-alive connection (and before the first one).
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // Not a time: the bytes of heads still being read (the buffers they take) that all
  // connections together may hold. A head that would go beyond it gets a 503, so that
  // many heads sent slowly, small or large, cannot take the host's memory.
  size_t headBudget = size_t{128} * 1024 * 1024;
};

// The server: one I/O thread (the caller of serve) that accepts, reads and writes every
// connection asynchronously, and a thread per request in flight running its handler
// (taken from the process's worker pool), which hands its reply to the connection
// through a bounded buffer. A request that a route's starter keeps waiting takes no
// thread: the I/O thread holds it, and makes its reply in steps once resumed. The server must
// outlive every handler it has started; the daemon keeps it for the life of the process.
class Server {
 public:
  explicit Server(const Router& router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address` ("host:port"; empty host: every address; empty address: ":80")
  // and serves until listening fails. Returns only with the error's text.
  std::string listenAndServe(const std::string& address);

  // Serves on an already listening socket until accepting fails for good. Temporary
  // accept failures (out of descriptors, memory, ...) are logged and retried after a
  // pause. An exception that escapes a connection's step ends serving too, with its text.
  std::string serve(int listenFd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::httpd
