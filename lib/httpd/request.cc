#include "httpd/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "text/text.h"

namespace vux::httpd {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

// Calls f(member) for each member of every Expect field, trimmed, empty ones left out.
template <typename F>
void forEachExpectation(const HeaderFields& fields, F&& f) {
  fields.forEach([&](std::string_view name, std::string_view value) {
    if (!sameName(name, "Expect")) return;
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view member = text::trimBytes(value.substr(0, comma), " \t");
      if (!member.empty()) f(member);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  });
}

}  // namespace

// The name must hold no colon, since forEach splits at the first one; the value may: "Host" and
// "a:80" are stored as "Host:a:80\n".
void HeaderFields::add(std::string_view name, std::string_view value) {
  text_.append(name);
  text_ += ':';
  const size_t start = text_.size();
  text_.append(value);
  // The parser lets no line break through (folded lines arrive joined by spaces); a
  // stray one must still not split a field in two here.
  for (size_t i = start; i < text_.size(); ++i) {
    if (text_[i] == '\n' || text_[i] == '\r') text_[i] = ' ';
  }
  text_ += '\n';
}

// The view points into text_, so a later add or shrinkToFit can invalidate it. forEach cannot stop
// early; the test of found keeps the first match.
std::optional<std::string_view> HeaderFields::find(std::string_view name) const {
  std::optional<std::string_view> found;
  forEach([&](std::string_view n, std::string_view v) {
    if (!found && sameName(n, name)) found = v;
  });
  return found;
}

std::optional<Refusal> refuseHead(int version, const HeaderFields& fields) {
  int codings = 0, lengths = 0, hosts = 0;
  bool chunked = false;
  fields.forEach([&](std::string_view name, std::string_view value) {
    if (sameName(name, "Transfer-Encoding")) {
      ++codings;
      chunked = sameName(value, "chunked");
    } else if (sameName(name, "Content-Length")) {
      ++lengths;
    } else if (sameName(name, "Host")) {
      ++hosts;
    }
  });
  if (codings > 0 && lengths > 0) {
    return Refusal{400, "400 Bad Request: both Transfer-Encoding and Content-Length"};
  }
  // Anything but one plain "chunked" leaves the body's end open to interpretation.
  if (codings > 1 || (codings == 1 && !chunked)) {
    return Refusal{501, "501 Not Implemented: unsupported transfer encoding"};
  }
  if (hosts > 1) return Refusal{400, "400 Bad Request: too many Host headers"};
  if (hosts == 0 && version == 11) {
    return Refusal{400, "400 Bad Request: missing required Host header"};
  }
  // The only expectation HTTP defines is 100-continue; one the server does not know it
  // cannot meet, and serving the request as if it were not there could mislead the client.
  bool unmet = false;
  forEachExpectation(
      fields, [&](std::string_view member) { unmet = unmet || !sameName(member, "100-continue"); });
  if (unmet) return Refusal{417, "417 Expectation Failed"};
  return std::nullopt;
}

bool expectsContinue(int version, const HeaderFields& fields) {
  bool asked = false;
  forEachExpectation(
      fields, [&](std::string_view member) { asked = asked || sameName(member, "100-continue"); });
  return version == 11 && asked;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view methodText,
                                    string_view targetText, int v, error_code& ec) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = v;
  ec = {};
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code& ec) {
  ec = {};
  // Without this, a trailer could add fields after refuseHead has checked them.
  if (is_header_done()) return;  // a trailer field: dropped with the body
  fields.add(std::string_view(name.data(), name.size()),
             std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  fields.shrinkToFit();
  refusal = refuseHead(version == 10 ? 10 : 11, fields);
  if (refusal) ec = boost::beast::http::error::bad_transfer_encoding;  // stops the parse here
}

RoutedTarget routeTarget(std::string_view method, std::string_view target) {
  std::string_view pathAndQuery = target;
  if (method == "CONNECT") {
    // Tested first because a CONNECT target such as "h:443" has no leading slash and would be
    // refused below.
    pathAndQuery = {};
  } else if (target == "*") {
    if (method != "OPTIONS") return {{}, {}, Refusal{400, "400 Bad Request"}};
    pathAndQuery = {};
  } else if (size_t scheme = target.find("://");
             !target.empty() && target[0] != '/' && scheme != std::string_view::npos) {
    size_t slash = target.find('/', scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else if (target.empty() || target[0] != '/') {
    return {{}, {}, Refusal{400, "400 Bad Request"}};
  }
  RoutedTarget out;
  size_t q = pathAndQuery.find('?');
  out.path = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(pathAndQuery.substr(q + 1));
  return out;
}

}  // namespace vux::httpd
