#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vux::httpd {

// The largest request head read: a 1 MiB header block and room for the request line.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;
// The largest request body read (and dropped: handlers never see bodies).
inline constexpr std::size_t kBodyLimit = 1048576;
// The most a chunk-size line or the trailer section of a chunked body may take.
inline constexpr std::size_t kChunkLineLimit = 8192;

// A request's header fields, kept at about their size on the wire: a head of many tiny
// fields must not cost many times its size while its request is served.
class HeaderFields {
 public:
  void add(std::string_view name, std::string_view value);
  // The value of the first field of that name (case-insensitive), or none.
  std::optional<std::string_view> find(std::string_view name) const;
  // Calls f(name, value) for every field in order.
  template <typename F>
  void forEach(F&& f) const {
    std::string_view rest = text_;
    while (!rest.empty()) {
      const size_t colon = rest.find(':'), end = rest.find('\n');
      f(rest.substr(0, colon), rest.substr(colon + 1, end - colon - 1));
      rest.remove_prefix(end + 1);
    }
  }
  void shrinkToFit() { text_.shrink_to_fit(); }

 private:
  std::string text_;  // "name:value\n" for each field, in order
};

// The reply a request head gets instead of being served, and the connection ends.
struct Refusal {
  int status;
  std::string body;  // plain text
};

// Checks what the parser lets through but must not be served: a body whose length the
// server and a proxy in front of it could read differently (a transfer coding other than
// chunked alone, or one beside Content-Length), a missing or repeated Host, and an
// expectation the server cannot meet (any Expect member but "100-continue": 417).
std::optional<Refusal> refuseHead(int version, const HeaderFields& fields);

// Whether the head asks for a "100 Continue" before its body is sent: an HTTP/1.1 request
// with the expectation "100-continue" (in any case; HTTP/1.0 clients cannot ask for it).
bool expectsContinue(int version, const HeaderFields& fields);

// What a request routes by: the path and query of its target. CONNECT and "OPTIONS *"
// route by neither; an absolute-form target by its path alone (scheme and authority play
// no part); any other target that does not begin with "/" is refused.
struct RoutedTarget {
  std::string path, query;
  std::optional<Refusal> refusal;
};
RoutedTarget routeTarget(std::string_view method, std::string_view target);

// Collects a request's line and header fields; a body is read to its end and dropped,
// since handlers never see bodies. Fields are kept in HeaderFields: the library's own
// field container cannot hold a value over 64 KiB, and header blocks up to the limit
// must be served. A head that refuseHead turns down stops the parse before any body
// byte, with `refusal` set. Trailer fields of a chunked body are read and dropped.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  HeaderFields fields;
  std::optional<Refusal> refusal;

  // The value of the first field of that name (case-insensitive), or none.
  std::optional<std::string_view> find(std::string_view name) const { return fields.find(name); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                       int v, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

}  // namespace vux::httpd
