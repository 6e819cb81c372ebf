// The request: bytes from a client through the HTTP/1 parser, with the server's header
// limit, then the router (path canonicalisation, 301 replies) and the reply writer. The
// parser callbacks below mirror the server's collecting parser; point them at the
// server's own parser once it is a separate unit.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/httpd.h"
#include "httpd/path.h"
#include "httpd/writer.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

class Collector : public http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v,
                       beast::error_code& ec) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(http::field, beast::string_view n, beast::string_view v,
                     beast::error_code& ec) override {
    fields.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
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
  Collector parser;
  parser.header_limit(1048576 + 4096);
  parser.body_limit(boost::none);
  parser.eager(true);
  beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  vux::httpd::Request req;
  req.method = parser.method;
  req.target = parser.target;
  req.version = parser.version == 10 ? 10 : 11;
  req.header = [&parser](std::string_view name) -> std::string_view {
    for (const auto& [n, v] : parser.fields) {
      if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return v;
    }
    return {};
  };
  if (req.target.empty() || req.target[0] != '/') return 0;
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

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
  if (canonical != req.path && reply.find("\r\nLocation: " + canonical) == std::string::npos) {
    std::abort();
  }
  return 0;
}
