#include "metrics/frontend.h"

#include <gtest/gtest.h>

#include "httpd/writer.h"

namespace vux {
namespace {

// Serves one request through a router holding only the landing page, as the server would
// write it, Date line left out.
std::string serveOne(const std::string& method, const std::string& path) {
  httpd::Router router;
  installLandingPage(router);
  httpd::Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  std::string out;
  httpd::ResponseBuffer w(req, true, [&](std::string_view d) {
    out.append(d);
    return true;
  });
  router.serve(req, w);
  w.finish();
  size_t d = out.find("Date: ");
  out.erase(d, out.find("\r\n", d) + 2 - d);
  return out;
}

// What a browser gets for any method and path: the page that links to the metrics, typed
// by its content and sized by its length; HEAD gets the same head and no body.
TEST(LandingPage, SameReplyForEveryMethodAndPath) {
  const std::string page =
      "<html><body><h1>VUX BW Exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>";
  const std::string headers =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\n\r\n";
  for (std::string method : {"GET", "POST", "DELETE", "PUT"}) {
    for (std::string path : {"/", "/index.html", "/metrics", "/metrics/", "/foo/bar"}) {
      EXPECT_EQ(serveOne(method, path), headers + page) << method << " " << path;
    }
  }
  EXPECT_EQ(serveOne("HEAD", "/"), headers);
}

}  // namespace
}  // namespace vux
