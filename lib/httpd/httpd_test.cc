/*
 * Checks the pieces a request and its reply pass through, without running a server. The table
 * tests print the failing row's input, and EXPECT lets later rows run after a failure. The reply
 * tests put a lambda where the connection would be and compare the exact bytes sent. The budget
 * and listening tests are sequences, where later steps rely on the state left by earlier ones.
 */
#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "httpd/budget.h"
#include "httpd/listen.h"
#include "httpd/path.h"
#include "httpd/request.h"
#include "httpd/writer.h"

namespace vux::httpd {
namespace {

// The form of the target must suit the method: "*" passes with OPTIONS but not with GET, "h:443"
// with CONNECT but not with GET, and both leave the path empty. The query starts after the first
// "?", so a second one stays in it.
TEST(RouteTarget, Table) {
  struct Case {
    std::string method, target, path, query;
    bool refused;
  } cases[] = {
      {"GET", "/metrics?a=1?b", "/metrics", "a=1?b", false},
      {"GET", "/", "/", "", false},
      {"GET", "http://h:9/x/../y?q", "/x/../y", "q", false},  // the router canonicalises
      {"GET", "http://h:9", "/", "", false},
      {"OPTIONS", "*", "", "", false},
      {"GET", "*", "", "", true},
      {"CONNECT", "h:443", "", "", false},
      {"GET", "h:443", "", "", true},
      {"GET", "noslash", "", "", true},
      {"GET", "", "", "", true},
  };
  for (const auto& c : cases) {
    auto got = routeTarget(c.method, c.target);
    EXPECT_EQ(got.refusal.has_value(), c.refused) << c.method << " " << c.target;
    if (got.refusal) {
      EXPECT_EQ(got.refusal->status, 400);
      EXPECT_EQ(got.refusal->body, "400 Bad Request");
      continue;
    }
    EXPECT_EQ(got.path, c.path) << c.target;
    EXPECT_EQ(got.query, c.query) << c.target;
  }
}

// A final slash survives cleaning, but a final dot segment does not leave one: "/a/b/../" gives
// "/a/" while "/a/b/.." gives "/a". Names that only begin with dots, such as "..a", are ordinary
// segments.
TEST(CanonicalPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"//metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"a/b", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/..a/.b/", "/..a/.b/"},
      {"/metrics", "/metrics"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
}

// Fields kept compactly read back as sent: the first of a name wins, whatever its case;
// values keep their colons, an empty value is still there.
TEST(HeaderFields, ReadBackAsSent) {
  HeaderFields f;
  f.add("Accept", "text/plain;q=0.5, a:b");
  f.add("X-Empty", "");
  f.add("accept", "second");
  // The CR and the LF each read back as a space, so the value stays one line and no field Z comes
  // into being.
  f.add("Y", "line\r\nZ: forged");
  EXPECT_EQ(f.find("ACCEPT"), "text/plain;q=0.5, a:b");
  EXPECT_EQ(f.find("x-empty"), "");
  EXPECT_EQ(f.find("Missing"), std::nullopt);
  EXPECT_EQ(f.find("Z"), std::nullopt);
  std::vector<std::string> seen;
  f.forEach([&](std::string_view n, std::string_view v) {
    seen.push_back(std::string(n) + "=" + std::string(v));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Accept=text/plain;q=0.5, a:b",
                                            "X-Empty=", "accept=second", "Y=line  Z: forged"}));
}

// An expectation the server does not know is refused with 417 before any body is read;
// 100-continue alone (any case, any number of times) is met, with an interim reply only
// for HTTP/1.1.
TEST(Expect, Table) {
  struct Case {
    std::vector<std::string> values;  // one Expect field each
    int version;
    int refused;     // 0: served
    bool continues;  // a 100 Continue is due
  } cases[] = {
      {{}, 11, 0, false},
      {{"100-continue"}, 11, 0, true},
      {{"100-Continue"}, 11, 0, true},
      {{" 100-continue \t"}, 11, 0, true},
      {{"100-continue, 100-continue"}, 11, 0, true},
      {{"100-continue"}, 10, 0, false},
      {{""}, 11, 0, false},
      {{" , "}, 11, 0, false},
      {{"102-processing"}, 11, 417, false},
      {{"100-continue, foo"}, 11, 417, true},
      {{"100-continue", "foo=bar"}, 11, 417, true},
      {{"100-continue=1"}, 11, 417, false},
      {{"100-continueX"}, 11, 417, false},
      {{"foo"}, 10, 417, false},
  };
  // Refusal and continuation are separate answers: "100-continue, foo" gives 417 and yet expects a
  // continue, so the refusal has to be looked at first. The version matters only for the second:
  // "foo" is refused under HTTP/1.0 too, while "100-continue" there is served without an interim
  // reply.
  for (const auto& c : cases) {
    HeaderFields f;
    f.add("Host", "x");
    for (const auto& v : c.values) f.add("expect", v);
    auto refusal = refuseHead(c.version, f);
    std::string what = ::testing::PrintToString(c.values) + " HTTP/" + std::to_string(c.version);
    EXPECT_EQ(refusal ? refusal->status : 0, c.refused) << what;
    if (refusal) {
      EXPECT_EQ(refusal->body, "417 Expectation Failed") << what;
    }
    EXPECT_EQ(expectsContinue(c.version, f), c.continues) << what;
  }
}

// Every byte a head buffers counts, however small the head: many small heads sent slowly
// are held to the budget like a few large ones.
TEST(HeadBudget, EveryByteCountsAndABurstsEndIsToldOnce) {
  HeadBudget budget(10000);
  {
    HeadBudget::Share a(budget), b(budget), c(budget);
    EXPECT_TRUE(a.set(4096));
    EXPECT_TRUE(b.set(4096));
    EXPECT_EQ(budget.taken(), 8192u);
    EXPECT_FALSE(c.set(4096));  // would pass the budget: refused, nothing taken
    EXPECT_EQ(budget.taken(), 8192u);
    EXPECT_TRUE(c.set(1808));  // what is left fits
    // 10000 - 4096 + 4097 is 10001, one byte over, and a refused share keeps its 4096.
    EXPECT_FALSE(a.set(4097));
    EXPECT_TRUE(a.set(100));  // shrinking always fits
    EXPECT_EQ(budget.taken(), 4096u + 1808u + 100u);
    EXPECT_FALSE(budget.drained(8000));  // not yet down to a quarter of the peak (10,000)
    EXPECT_TRUE(b.set(0));
    EXPECT_TRUE(c.set(0));
  }  // a share that ends gives back what it held
  EXPECT_EQ(budget.taken(), 0u);
  // A false answer leaves the peak of 10000 in place, so the next call can still report it. That
  // call sets the peak to 0, and so the last one says false.
  EXPECT_FALSE(budget.drained(20000));  // the peak was no burst of that size
  EXPECT_TRUE(budget.drained(8000));
  EXPECT_FALSE(budget.drained(8000));  // told once per burst
}

// A redirect never names another host: browsers read a backslash as a slash.
TEST(RedirectPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/metrics", "/metrics"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"/\\\\evil.example\\x/", "/%5C%5Cevil.example%5Cx/"},
      {"/a%5Cb", "/a%5Cb"},
  };
  // Only the backslash is encoded. The percent sign passes through, so "/a%5Cb" is not encoded a
  // second time.
  for (const auto& c : cases) EXPECT_EQ(redirectPath(c.in), c.want) << c.in;
}

// IPv6 hosts need brackets, since in "::1:80" nothing tells the port's colon from the others. An
// empty port is no error here: "localhost:" splits.
TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // null: error expected
    const char* portOrError;
  } cases[] = {
      {":9101", "", "9101"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"localhost:", "localhost", ""},
      {"-corvane-url", nullptr, "missing port in address"},
      {"::1:80", nullptr, "too many colons in address"},
      {"[::1]", nullptr, "missing port in address"},
      {"[::1:80", nullptr, "missing ']' in address"},
      {"[::1]x:80", nullptr, "missing port in address"},
      {"[::1]:80:1", nullptr, "too many colons in address"},
      {"a]:80", nullptr, "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error(), c.portOrError) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.portOrError) << c.in;
    }
  }
}

TEST(ListenTCP, ErrorTexts) {
  auto err = [](const std::string& a) {
    auto got = listenTCP(a);
    return got ? std::string("opened") : got.error();
  };
  EXPECT_EQ(err("-corvane-url"), "listen tcp: address -corvane-url: missing port in address");
  EXPECT_EQ(err("127.0.0.1:99999"), "listen tcp: address 127.0.0.1:99999: invalid port");
  // Port 0 lets the kernel choose a free port, which getsockname reads back in network byte order.
  // The first socket must stay open until the second attempt, or the address would not be busy.
  auto first = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(*first, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_EQ(err(busy), "listen tcp " + busy + ": bind: address already in use");
  close(*first);
}

// Leading white space and letter case do not matter, but the tag must be whole and come first:
// "<htm" and "x<html>" are plain text.
TEST(Sniff, Table) {
  EXPECT_EQ(sniffContentType("<html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType(" \r\n\t<HtMl>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("<htm"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType("x<html>"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType("# HELP x\n"), "text/plain; charset=utf-8");
}

// 1136214245 is 13150 days of 86400 seconds plus 54245 seconds, which is 15:04:05.
TEST(HttpDate, Format) { EXPECT_EQ(httpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT"); }

// Runs `body` through a ResponseBuffer in writes of `piece` bytes; returns what went out
// with the Date line removed, and whether the connection stays open.
std::pair<std::string, bool> reply(std::string method, int version, bool keepAlive,
                                   const std::string& body, size_t piece,
                                   const std::function<void(ResponseWriter&)>& before = {}) {
  Request req;
  req.method = std::move(method);
  req.version = version;
  std::string out;
  ResponseBuffer w(req, keepAlive, [&](std::string_view d) {
    out.append(d);
    return true;
  });
  // Runs ahead of the body, because a status set after the first flush is ignored.
  if (before) before(w);
  // `piece` must not be 0, or the loop would not advance. An empty body makes no write at all, so
  // finish() alone sends the reply.
  for (size_t i = 0; i < body.size(); i += piece) w.write(std::string_view(body).substr(i, piece));
  bool keep = w.finish();
  size_t d = out.find("Date: ");
  // The date changes between runs, so its whole line goes, CRLF included (the + 2).
  if (d != std::string::npos) out.erase(d, out.find("\r\n", d) + 2 - d);
  return {out, keep};
}

TEST(ResponseBuffer, SizedChunkedAndCloseDelimited) {
  std::string small = "<html>hi</html>";
  std::string big(5000, 'x');
  struct Case {
    std::string name, method;
    int version;
    bool keepAlive;
    std::string body;
    std::string want;
    bool keep;
  } cases[] = {
      {"small 1.1", "GET", 11, true, small,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 15\r\n\r\n" +
           small,
       true},
      {"small HEAD", "HEAD", 11, true, small,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 15\r\n\r\n",
       true},
      {"small 1.0 keep-alive", "GET", 10, true, "ok",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "2\r\nConnection: keep-alive\r\n\r\nok",
       true},
      {"small 1.0", "GET", 10, false, "ok",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "2\r\nConnection: close\r\n\r\nok",
       false},
      {"empty", "GET", 11, true, "", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"big 1.1", "GET", 11, true, big,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1001\r\n" +
           std::string(4097, 'x') + "\r\n387\r\n" + std::string(903, 'x') + "\r\n0\r\n\r\n",
       true},
      {"big 1.0", "GET", 10, true, big,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           big,
       false},
      {"big HEAD", "HEAD", 11, true, big,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // Single bytes fix where the buffer overflows: byte 4097 sets off the first flush (hex 1001),
    // and finish() sends the other 903 (hex 387). Without chunks, HTTP/1.0 marks the end by
    // closing, even when keep-alive was asked for. A large HEAD reply states neither length nor
    // chunking, yet has no body to delimit and stays open.
    auto [out, keep] = reply(c.method, c.version, c.keepAlive, c.body, 1);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(keep, c.keep) << c.name;
  }
}

TEST(ResponseBuffer, HandlerHeadersAndStatus) {
  auto [out, keep] = reply("GET", 11, true, "a: 1\n", 100, [](ResponseWriter& w) {
    w.setStatus(500);
    w.setHeader("Content-Type", "text/x");
    // The second call replaces the first, whatever the case of the name, and the handler's type
    // goes out instead of a sniffed one.
    w.setHeader("content-type", "text/y");
    w.setHeader("X-Evil", "a\r\nSet-Cookie: b");  // refused: would forge a header
  });
  EXPECT_EQ(out,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/y\r\nContent-Length: "
            "5\r\n\r\na: 1\n");
  EXPECT_TRUE(keep);
}

TEST(ResponseBuffer, PeerGoneStopsWrites) {
  Request req;
  req.method = "GET";
  int sends = 0;
  ResponseBuffer w(req, true, [&](std::string_view) {
    ++sends;
    return false;
  });
  // 5000 bytes overflow the buffer, so this write reaches the send function and learns of the
  // failure. The later write and finish() must then not call it again, which the count of 1
  // checks.
  EXPECT_FALSE(w.write(std::string(5000, 'x')));
  EXPECT_FALSE(w.write("more"));
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(sends, 1);
}

}  // namespace
}  // namespace vux::httpd
