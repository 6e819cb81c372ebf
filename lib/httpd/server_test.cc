// The server over real TCP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "httpd/httpd.h"
#include "httpd/listen.h"
#include "sync/workers.h"

namespace vux::httpd {
namespace {

class Http : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    router = new Router;
    router->handle("/", [](const Request& r, ResponseWriter& w) {
      w.write("landing " + r.method + " " + r.path + " " + r.query);
    });
    router->handle("/metrics", [](const Request&, ResponseWriter& w) { w.write("metrics"); });
    router->handle("/slow", [](const Request&, ResponseWriter& w) {
      release->get_future().wait();
      w.write("slow done");
    });
    router->handle("/big", [](const Request&, ResponseWriter& w) {
      for (int i = 0; i < 1000; ++i) w.write(std::string(100, 'a' + i % 26));
    });
    router->handle("/sleep", [](const Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      w.write("slept");
    });
    router->handle("/endless", [](const Request&, ResponseWriter& w) {
      const std::string piece(16384, 'e');
      for (int i = 0; i < 1000000 && w.write(piece); ++i) {
      }
      endlessEnded->set_value();
    });
    router->handle("/throw",
                   [](const Request&, ResponseWriter&) { throw std::runtime_error("x"); });
    // Waits (up to 20 s) for its client to go, and tells whether it saw it go.
    router->handle("/until-gone", [](const Request&, ResponseWriter& w) {
      for (int i = 0; i < 2000 && w.connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      untilGone->set_value(!w.connected());
    });
    router->handle("/100k",
                   [](const Request&, ResponseWriter& w) { w.write(std::string(100000, 'k')); });
    // Kept waiting without a thread until the test ends the wait; called as a handler (on
    // a thread), it says so.
    router->handle("/wait", Route([](const Request&, ResponseWriter& w) { w.write("thread"); },
                                  [](const Request& r, const std::shared_ptr<Waiting>& waiting) {
                                    std::lock_guard lock(waitingMu);
                                    waitingPaths.push_back(r.query);
                                    waiting->onGone([path = r.query] {
                                      std::lock_guard lock(waitingMu);
                                      gonePaths.push_back(path);
                                    });
                                    waitingRequests.push_back(waiting);
                                    return Handler();
                                  }));
    // Servers live as long as the process: handler threads may outlast a test.
    plainPort = start(new httpd::Server(*router));
    // The same routes with deadlines short enough to meet in a test.
    quickPort = start(new httpd::Server(*router, kQuick));
    // A quick stall time, a long idle time, and a small budget for large heads.
    tightPort = start(new httpd::Server(*router, kTight));
  }

  static int start(httpd::Server* server) {
    auto fd = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([server, fd = *fd] { server->serve(fd); }).detach();
    return ntohs(a.sin_port);
  }

  static int connectClient(int port = plainPort) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }

  static void sendAll(int s, std::string_view d) {
    while (!d.empty()) {
      ssize_t n = send(s, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      d.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until `done` says the reply is whole or the peer closes (`closed` set) or 30 s
  // pass without data.
  static std::string readUntil(int s, const std::function<bool(const std::string&)>& done,
                               bool* closed = nullptr) {
    std::string got = std::move(leftover[s]);
    leftover.erase(s);
    char buf[65536];
    while (!done(got)) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // One reply with a Content-Length; what follows it is kept for the next read.
  static std::string readSized(int s) {
    auto size = [](const std::string& g) -> size_t {
      size_t end = g.find("\r\n\r\n");
      if (end == std::string::npos) return std::string::npos;
      size_t cl = g.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return end + 4;
      return end + 4 + std::stoul(g.substr(cl + 16));
    };
    std::string got = readUntil(s, [&](const std::string& g) {
      size_t n = size(g);
      return n != std::string::npos && g.size() >= n;
    });
    size_t n = size(got);
    if (n != std::string::npos && got.size() > n) {
      leftover[s] = got.substr(n);
      got.resize(n);
    }
    return got;
  }

  static std::string body(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  static bool waitClosed(int s) {
    bool closed = false;
    readUntil(
        s, [](const std::string&) { return false; }, &closed);
    return closed;
  }

  static inline std::map<int, std::string> leftover;
  static constexpr Limits kQuick{.head = std::chrono::milliseconds(300),
                                 .stall = std::chrono::milliseconds(300),
                                 .idle = std::chrono::milliseconds(1500)};
  static constexpr Limits kTight{.head = std::chrono::seconds(30),
                                 .stall = std::chrono::milliseconds(300),
                                 .idle = std::chrono::seconds(60),
                                 .headBudget = size_t{1024} * 1024};
  static inline Router* router;
  static inline int plainPort, quickPort, tightPort;
  static inline std::promise<bool>* untilGone = new std::promise<bool>;
  static inline std::promise<void>* endlessEnded = new std::promise<void>;
  static inline std::promise<void>* release = new std::promise<void>;
  static inline std::mutex waitingMu;
  static inline std::vector<std::shared_ptr<Waiting>> waitingRequests;
  static inline std::vector<std::string> waitingPaths, gonePaths;

  // Waits until `n` requests wait, and takes them.
  static std::vector<std::shared_ptr<Waiting>> takeWaiting(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(waitingMu);
        if (waitingRequests.size() >= n) return std::exchange(waitingRequests, {});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "requests never came to wait";
    return {};
  }
};

TEST_F(Http, RoutesAndRedirects) {
  struct Case {
    std::string request, status, body, location;
  } cases[] = {
      {"GET / HTTP/1.1", "200", "landing GET / ", ""},
      {"POST /metrics HTTP/1.1", "200", "metrics", ""},
      {"GET /metrics?x=1 HTTP/1.1", "200", "metrics", ""},
      {"GET /metrics/ HTTP/1.1", "200", "landing GET /metrics/ ", ""},
      {"DELETE /foo?a=b HTTP/1.1", "200", "landing DELETE /foo a=b", ""},
      {"GET http://h:1/metrics HTTP/1.1", "200", "metrics", ""},
      {"GET //metrics HTTP/1.1", "301", "", "/metrics"},
      {"GET /a/../metrics?q=<x> HTTP/1.1", "301", "", "/metrics?q=<x>"},
      {"CONNECT h:443 HTTP/1.1", "200", "landing CONNECT  ", ""},
      // A browser reads a backslash as a slash: "/\evil" would be "//evil", another host.
      {"GET /./\\evil.example HTTP/1.1", "301", "", "/%5Cevil.example"},
      {"GET //\\evil.example/ HTTP/1.1", "301", "", "/%5Cevil.example/"},
      {"GET /\\evil.example HTTP/1.1", "200", "landing GET /\\evil.example ", ""},
  };
  for (const auto& c : cases) {
    int s = connectClient();
    sendAll(s, c.request + "\r\nHost: x\r\n\r\n");
    std::string r = readSized(s);
    EXPECT_EQ(r.substr(9, 3), c.status) << c.request << "\n" << r;
    if (c.status == "200") {
      EXPECT_EQ(body(r), c.body) << c.request;
    }
    if (!c.location.empty()) {
      EXPECT_NE(r.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << r;
      EXPECT_EQ(r.find("<x>\">"), std::string::npos) << "query not escaped: " << r;
    }
    close(s);
  }
}

TEST_F(Http, KeepAliveCarriesSeveralRequestsWithBodies) {
  int s = connectClient();
  for (int i = 0; i < 3; ++i) {
    sendAll(s, "POST /p" + std::to_string(i) +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(body(readSized(s)), "landing POST /p" + std::to_string(i) + " ");
  }
  sendAll(s,
          "GET /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
          "GET /d HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "landing GET /c ");
  EXPECT_EQ(body(readSized(s)), "landing GET /d ");
  close(s);
}

TEST_F(Http, Http10ClosesUnlessKeepAlive) {
  int s = connectClient();
  sendAll(s, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string r = readSized(s);
  EXPECT_NE(r.find("Connection: keep-alive"), std::string::npos) << r;
  sendAll(s, "GET /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "landing GET /b ");
  EXPECT_TRUE(waitClosed(s));
  close(s);
}

TEST_F(Http, LongRepliesStream) {
  std::string want;
  for (int i = 0; i < 1000; ++i) want += std::string(100, 'a' + i % 26);
  int s = connectClient();
  sendAll(s, "GET /big HTTP/1.0\r\n\r\n");
  bool closed = false;
  std::string r = readUntil(
      s, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(body(r), want);
  close(s);

  s = connectClient();
  sendAll(s, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  r = readUntil(s, [](const std::string& g) { return g.ends_with("\r\n0\r\n\r\n"); });
  ASSERT_NE(r.find("Transfer-Encoding: chunked"), std::string::npos);
  std::string decoded, rest = body(r);
  for (;;) {
    size_t n = std::stoul(rest, nullptr, 16);
    if (n == 0) break;
    size_t start = rest.find("\r\n") + 2;
    decoded += rest.substr(start, n);
    rest = rest.substr(start + n + 2);
  }
  EXPECT_EQ(decoded, want);
  // The connection stays usable after a chunked reply.
  sendAll(s, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "landing GET /after ");
  close(s);
}

TEST_F(Http, SlowHandlerDoesNotHoldUpOthers) {
  int slow = connectClient();
  sendAll(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  int other = connectClient();
  sendAll(other, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(other)), "landing GET / ");
  release->set_value();
  EXPECT_EQ(body(readSized(slow)), "slow done");
  close(slow);
  close(other);
}

TEST_F(Http, BadRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\n\r\n", "400"},
      {"GET noslash HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    int s = connectClient();
    sendAll(s, c.request);
    bool closed = false;
    std::string r = readUntil(
        s, [](const std::string&) { return false; }, &closed);
    EXPECT_TRUE(closed) << c.want;
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.want) << r.substr(0, 200);
    std::string b = body(r);
    if (c.want == "400") {
      EXPECT_TRUE(b.starts_with("400 Bad Request")) << b;
    } else {
      EXPECT_EQ(b, "431 Request Header Fields Too Large");
    }
    close(s);
  }
  // Just under the limit is served.
  int s = connectClient();
  sendAll(s, "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1000000, 'a') + "\r\n\r\n");
  std::string r = readSized(s);
  EXPECT_EQ(body(r), "landing GET / ") << r.substr(0, 300);
  close(s);
}

TEST_F(Http, FailedHandlerEndsOnlyItsConnection) {
  int s = connectClient();
  sendAll(s, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(waitClosed(s));
  close(s);
  s = connectClient();
  sendAll(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "landing GET / ");
  close(s);
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
  int s = connectClient();
  sendAll(s,
          "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n"
          "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "slept");
  EXPECT_EQ(body(readSized(s)), "landing GET /a ");
  EXPECT_EQ(readSized(s).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(readSized(s)), "landing GET /b ");
  close(s);
}

// A body whose end a proxy in front could read differently must not be served: the
// bytes after such a head would otherwise be taken for a request of their own.
TEST_F(Http, AmbiguousBodiesAreRefusedAndNothingAfterThemIsServed) {
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string fields, status, body;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", "501",
       "501 Not Implemented: unsupported transfer encoding"},
      {"Transfer-Encoding: chunked, gzip\r\n", "501",
       "501 Not Implemented: unsupported transfer encoding"},
      {"Transfer-Encoding: gzip\r\n", "501", "501 Not Implemented: unsupported transfer encoding"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501",
       "501 Not Implemented: unsupported transfer encoding"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "400", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400", "400 Bad Request"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400", "400 Bad Request"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400", "400 Bad Request"},
      {"Host: y\r\n", "400", "400 Bad Request: too many Host headers"},
  };
  for (const auto& c : cases) {
    int s = connectClient();
    sendAll(s, "POST / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + next + next);
    bool closed = false;
    std::string r = readUntil(
        s, [](const std::string&) { return false; }, &closed);
    EXPECT_TRUE(closed) << c.fields;
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << c.fields << r;
    EXPECT_TRUE(body(r).starts_with(c.body)) << c.fields << r;
    EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos) << "served after the head: " << r;
    close(s);
  }
  // Chunked alone, in any case, is read as chunks and the next request served.
  int s = connectClient();
  sendAll(s,
          "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n" +
              next);
  EXPECT_EQ(body(readSized(s)), "landing POST /c ");
  EXPECT_EQ(body(readSized(s)), "landing GET /smuggled ");
  close(s);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(Http, HeadMustArriveWholeInTime) {
  // One byte every 100 ms never finishes within the 300 ms allowed.
  int s = connectClient(quickPort);
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  for (char c : head) {
    if (send(s, &c, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) break;  // closed (or answered)
  }
  std::string r = readUntil(
      s, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r, "");
  EXPECT_LT(secondsSince(t0), 3.0);
  close(s);
  // A handler slower than every limit is waited for: only the peer is held to them.
  s = connectClient(quickPort);
  sendAll(s, "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\nGET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "slept");
  EXPECT_EQ(body(readSized(s)), "slept");
  close(s);
  // A head that takes less than the limit, in pieces, is served.
  s = connectClient(quickPort);
  sendAll(s, "GET /in-pieces HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  sendAll(s, "Host: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "landing GET /in-pieces ");
  close(s);
}

TEST_F(Http, ReaderThatStallsIsDroppedAndItsHandlerStops) {
  int s = connectClient(quickPort);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(s, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  // Never read: the handler is told within the stall time and ends.
  auto ended = endlessEnded->get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waitClosed(s));
  close(s);
  // Other connections are served meanwhile and after.
  s = connectClient(quickPort);
  sendAll(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(s)), "landing GET / ");
  close(s);
}

TEST_F(Http, IdleConnectionsCloseButSteadyScrapersStay) {
  auto t0 = std::chrono::steady_clock::now();
  int silent = connectClient(quickPort);  // never sends a byte
  int once = connectClient(quickPort);    // one request, then silence
  sendAll(once, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(once)), "landing GET / ");
  // A scraper asking every second, below the idle time, keeps its connection.
  int steady = connectClient(quickPort);
  for (int i = 0; i < 4; ++i) {
    sendAll(steady, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body(readSized(steady)), "metrics") << i;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  sendAll(steady, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(steady)), "metrics");
  EXPECT_TRUE(waitClosed(silent));
  EXPECT_TRUE(waitClosed(once));
  EXPECT_LT(secondsSince(t0), 10.0);
  close(silent);
  close(once);
  close(steady);
}

// Every part of a request is bounded: a chunk-size line or trailer that never ends, and a
// body beyond its limit, are refused and the connection closed, not buffered on and on.
TEST_F(Http, EveryPartOfARequestIsBounded) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    size_t endless;  // bytes of 'a' sent after the request (up to), 0 for none
    std::string status;
  } cases[] = {
      {"chunk-size line", chunked + "1", 4 << 20, "400"},
      {"chunk extension", chunked + "1;x=", 4 << 20, "400"},
      {"trailer", chunked + "0\r\nX: ", 4 << 20, "400"},
      {"declared body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 0, "413"},
      {"chunked body", chunked + "100001\r\n", 4 << 20, "413"},
      {"chunked bodies", chunked + "80000\r\n" + std::string(0x80000, 'b') + "\r\n80001\r\n", 0,
       "413"},
  };
  for (const auto& c : cases) {
    int s = connectClient();
    sendAll(s, c.request);
    // Keep sending (bounded): the server must answer and close long before the end.
    std::thread feeder([s, n = c.endless] {
      const std::string piece(65536, 'a');
      for (size_t sent = 0; sent < n; sent += piece.size()) {
        if (send(s, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    bool closed = false;
    std::string r = readUntil(
        s, [](const std::string&) { return false; }, &closed);
    shutdown(s, SHUT_RDWR);
    feeder.join();
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << c.name << ": " << r.substr(0, 200);
    close(s);
  }
  // Within the bounds: served, and the connection carries on.
  int s = connectClient();
  sendAll(s, chunked + "1;ext=" + std::string(4000, 'e') + "\r\na\r\n0\r\nT: 1\r\n\r\n" +
                 "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                 std::string(1048576, 'b'));
  EXPECT_EQ(body(readSized(s)), "landing POST / ");
  EXPECT_EQ(body(readSized(s)), "landing POST /b ");
  close(s);
}

// A client that asks to be told before it sends its body is told at once; one whose body
// is too large learns that before sending it.
TEST_F(Http, ExpectContinue) {
  int s = connectClient();
  sendAll(s, "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string got =
      readUntil(s, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(s, "hello");
  EXPECT_EQ(body(readSized(s)), "landing POST /c ");
  // No body, or HTTP/1.0: no interim reply.
  sendAll(s, "GET /d HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n");
  std::string r = readSized(s);
  EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << r;
  close(s);
  s = connectClient();
  sendAll(s,
          "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n");
  bool closed = false;
  r = readUntil(
      s, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413") << r;
  close(s);
  // An expectation other than 100-continue cannot be met: 417 before the body, neither
  // an interim reply nor the handler's, and the connection ends.
  for (std::string expect : {"expect: 100-continue, x-other", "Expect: 200-ok"}) {
    s = connectClient();
    sendAll(s, "POST / HTTP/1.1\r\nHost: x\r\n" + expect + "\r\nContent-Length: 5\r\n\r\n");
    closed = false;
    r = readUntil(
        s, [](const std::string&) { return false; }, &closed);
    EXPECT_TRUE(closed) << expect;
    EXPECT_EQ(r.substr(0, 13), "HTTP/1.1 417 ") << expect << ": " << r;
    EXPECT_EQ(body(r), "417 Expectation Failed") << expect;
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
    close(s);
  }
}

// A reader that takes nothing is reset at the stall time even when its whole reply fits
// into the kernel's buffers, and not kept until the idle time ends.
TEST_F(Http, ReaderThatTakesNothingIsResetThoughTheKernelHoldsItsReply) {
  int s = connectClient(tightPort);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(s, "GET /100k HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // ten stall times, no reading
  std::string got;
  bool reset = false;
  char buf[65536];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;  // still open after the idle time's start: kept
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      reset = n < 0 && errno == ECONNRESET;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(reset) << got.size() << " bytes read";
  EXPECT_LT(got.size(), 100000u);
  close(s);
  // A reader that reads gets it all.
  s = connectClient(tightPort);
  sendAll(s, "GET /100k HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = readUntil(s, [](const std::string& g) { return g.ends_with("\r\n0\r\n\r\n"); });
  all = body(all);
  EXPECT_EQ(std::count(all.begin(), all.end(), 'k'), 100000);
  close(s);
}

// Large heads arriving slowly share one budget: one that would pass it is refused with
// 503 while the others are read on, and a small head still finds room.
TEST_F(Http, LargeHeadsShareOneBudget) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The budget (1 MiB) counts the buffers a head takes, which grow by doubling: the first
  // holds between 300 KB and twice that, so the second cannot read 1 MB.
  int first = connectClient(tightPort);
  sendAll(first, start + std::string(300000, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read and held
  int second = connectClient(tightPort);
  sendAll(second, start + std::string(1000000, 'a'));
  bool closed = false;
  std::string r = readUntil(
      second, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 503") << r.substr(0, 200);
  close(second);
  int small = connectClient(tightPort);
  sendAll(small, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(readSized(small)), "landing GET /small ");
  close(small);
  sendAll(first, "\r\n\r\n");
  EXPECT_EQ(body(readSized(first)), "landing GET / ");
  close(first);
  // Its share given back, the next large head is read whole.
  int third = connectClient(tightPort);
  sendAll(third, start + std::string(400000, 'a') + "\r\n\r\n");
  r = readSized(third);
  EXPECT_EQ(body(r), "landing GET / ") << r.substr(0, 200);
  close(third);
}

// Small heads arriving slowly take from the budget too: 400 of 3 KB (4 KiB of buffer
// each) cannot all be held in 1 MiB, so some are refused with 503 while those held are
// served once whole; afterwards the budget is whole again.
TEST_F(Http, SmallHeadsShareTheBudgetToo) {
  const std::string start = "GET /held HTTP/1.1\r\nHost: x\r\nX: " + std::string(3000, 'a');
  std::vector<int> clients;
  for (int i = 0; i < 400; ++i) {
    clients.push_back(connectClient(tightPort));
    sendAll(clients.back(), start);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read and held
  int refused = 0, served = 0;
  for (int s : clients) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {  // answered already: refused for want of room
      bool closed = false;
      std::string r = readUntil(
          s, [](const std::string&) { return false; }, &closed);
      EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 503") << r.substr(0, 200);
      ++refused;
    } else {
      sendAll(s, "\r\n\r\n");
      EXPECT_EQ(body(readSized(s)), "landing GET /held ");
      ++served;
    }
    close(s);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 100);
  int again = connectClient(tightPort);
  sendAll(again, start + "\r\n\r\n");
  EXPECT_EQ(body(readSized(again)), "landing GET /held ");
  close(again);
}

// A handler learns that its client reset the connection while it works, before it has
// written anything; a client that only half-closes still gets its reply.
TEST_F(Http, HandlerLearnsOfAResetPeerAtOnce) {
  int s = connectClient();
  sendAll(s, "GET /until-gone HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  linger reset{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(s);
  auto saw = untilGone->get_future();
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(saw.get());

  s = connectClient();
  sendAll(s, "GET /sleep HTTP/1.0\r\n\r\n");
  shutdown(s, SHUT_WR);
  bool closed = false;
  std::string r = readUntil(
      s, [](const std::string&) { return false; }, &closed);
  EXPECT_EQ(body(r), "slept");
  close(s);
}

// Handlers run on pooled threads: a run of requests one after another starts few.
TEST_F(Http, HandlerThreadsAreReused) {
  int s = connectClient();
  sendAll(s, "GET /warm HTTP/1.1\r\nHost: x\r\n\r\n");
  readSized(s);
  const size_t before = sharedWorkers().started();
  for (int i = 0; i < 50; ++i) {
    sendAll(s, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body(readSized(s)), "landing GET /again ");
  }
  EXPECT_LE(sharedWorkers().started() - before, 10u);
  close(s);
}

// Requests a route keeps waiting take no thread; resumed from another thread, their
// replies are made on the I/O thread in steps: a short one sized, a long one chunked, the
// connection kept. One whose client resets while it waits is told of; refused ones get
// the server's own reply, or none.
TEST_F(Http, WaitingRequestsHoldNoThreadAndResumeInSteps) {
  const size_t threads = sharedWorkers().started();
  std::vector<int> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(connectClient());
    sendAll(clients.back(), "GET /wait?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int gone = connectClient(), refused = connectClient(), dropped = connectClient();
  sendAll(gone, "GET /wait?gone HTTP/1.1\r\nHost: x\r\n\r\n");
  sendAll(refused, "GET /wait?refused HTTP/1.1\r\nHost: x\r\n\r\n");
  sendAll(dropped, "GET /wait?dropped HTTP/1.1\r\nHost: x\r\n\r\n");
  auto waiting = takeWaiting(53);
  ASSERT_EQ(waiting.size(), 53u);
  EXPECT_EQ(sharedWorkers().started(), threads);  // no thread for any of them
  std::map<std::string, std::shared_ptr<Waiting>> byPath;
  {
    std::lock_guard lock(waitingMu);
    for (size_t i = 0; i < waiting.size(); ++i) byPath[waitingPaths[i]] = waiting[i];
    waitingPaths.clear();
  }

  linger reset{1, 0};
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(gone);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(waitingMu);
      if (!gonePaths.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(waitingMu);
    EXPECT_EQ(gonePaths, std::vector<std::string>{"gone"});
  }
  byPath["gone"]->resume([](ResponseWriter&) -> bool {
    ADD_FAILURE() << "a step for a client that left";
    return false;
  });
  byPath["refused"]->refuse(503);
  byPath["dropped"]->refuse(0);

  // Resumed from a thread of the test's own: even ones short, odd ones 20 pieces of 1000.
  std::thread resumer([&] {
    for (int i = 0; i < 50; ++i) {
      const bool isShort = i % 2 == 0;
      auto pieces = std::make_shared<int>(isShort ? 1 : 20);
      byPath[std::to_string(i)]->resume([pieces, i, isShort](ResponseWriter& w) {
        w.setHeader("X-Which", std::to_string(i));
        w.write(isShort ? "short" : std::string(1000, static_cast<char>('a' + i % 26)));
        return --*pieces > 0;
      });
    }
  });
  resumer.join();
  for (int i = 0; i < 50; ++i) {
    const int s = clients[i];
    std::string r;
    if (i % 2 == 0) {
      r = readSized(s);
      EXPECT_EQ(body(r), "short") << i;
    } else {
      r = readUntil(s, [](const std::string& g) { return g.ends_with("\r\n0\r\n\r\n"); });
      EXPECT_NE(r.find("Transfer-Encoding: chunked"), std::string::npos) << r.substr(0, 300);
      const std::string b = body(r);  // chunk sizes of 5000 bytes: "1388"
      EXPECT_EQ(std::count(b.begin(), b.end(), 'a' + i % 26), 20000) << i;
    }
    EXPECT_NE(r.find("X-Which: " + std::to_string(i) + "\r\n"), std::string::npos) << r;
  }
  EXPECT_EQ(sharedWorkers().started(), threads);
  for (int s : clients) {  // each connection carries on
    sendAll(s, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body(readSized(s)), "landing GET /after ");
    close(s);
  }
  bool closed = false;
  std::string r = readUntil(
      refused, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.substr(0, 13), "HTTP/1.1 503 ") << r;
  EXPECT_EQ(body(r), "503 Service Unavailable");
  close(refused);
  closed = false;
  r = readUntil(
      dropped, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r, "");
  close(dropped);
}

}  // namespace
}  // namespace vux::httpd
