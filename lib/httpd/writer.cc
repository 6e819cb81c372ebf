/*
 * Collects one reply's status, headers and body, and decides how to frame it at the moment the
 * header block goes out. Until then the status and headers can change; afterwards changes to them
 * are ignored. Writes gather in a buffer, which is flushed when it overflows, and finish() sends
 * the rest, so it must come last. A failed sink call marks the reply broken, which stops further
 * body output and rules out reuse of the connection.
 */
#include "httpd/writer.h"

#include <fmt/format.h>
#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace vux::httpd {

std::string_view sniffContentType(std::string_view body) {
  size_t i = body.find_first_not_of("\t\n\x0c\r ");
  // The length test comes first because a view need not end in a null byte. For "\n <HTML>", i is
  // 2 and 6 bytes remain, enough to compare five.
  if (i != std::string_view::npos && body.size() - i >= 5 &&
      strncasecmp(body.data() + i, "<html", 5) == 0) {
    return "text/html; charset=utf-8";
  }
  return "text/plain; charset=utf-8";
}

std::string httpDate(long long epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The names come from fixed tables, so the process locale cannot change them. tm_year counts
  // from 1900: epoch 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[utc.tm_wday],
                     utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

ResponseBuffer::ResponseBuffer(const Request& request, bool keepAlive,
                               std::function<bool(std::string_view)> sink,
                               std::function<bool()> connected)
    : head_(request.isHead()),
      version_(request.version),
      keepAlive_(keepAlive),
      sink_(std::move(sink)),
      connected_(std::move(connected)) {}

bool ResponseBuffer::connected() const { return !broken_ && (!connected_ || connected_()); }

void ResponseBuffer::setStatus(int status) {
  if (!headersSent_) status_ = status;
}

const std::string* ResponseBuffer::findHeader(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  }
  return nullptr;
}

void ResponseBuffer::setHeader(std::string_view name, std::string_view value) {
  if (headersSent_) return;
  // Line breaks in a header would let the value forge further headers.
  for (char c : value) {
    if (c == '\r' || c == '\n') return;
  }
  for (auto& [n, v] : headers_) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

bool ResponseBuffer::bodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

bool ResponseBuffer::write(std::string_view data) {
  if (broken_) return false;
  // True, so that a handler writing to a 204 or 304 does not take the peer for gone.
  if (!bodyAllowed()) return true;  // such replies carry no body: dropped
  body_.append(data);
  // Exactly 4096 bytes still wait, so finish() can send them with a length; one more byte forces
  // the headers out.
  if (body_.size() > kBufferSize) {
    if (!headersSent_) sendHeaders(false);
    sendBody(body_);
    body_.clear();
  }
  return !broken_;
}

void ResponseBuffer::sendBody(std::string_view data) {
  // An empty chunk must not go out here: its size line of 0 would end a chunked body early.
  if (head_ || data.empty() || broken_) return;
  if (chunked_) {
    // The size is in hex: 26 bytes are preceded by "1a".
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(data);
    chunk += "\r\n";
    broken_ = !sink_(chunk);
  } else {
    broken_ = !sink_(data);
  }
}

void ResponseBuffer::sendHeaders(bool sized) {
  headersSent_ = true;
  if (const std::string* c = findHeader("Connection");
      c != nullptr && strcasecmp(c->c_str(), "close") == 0) {
    keepAlive_ = false;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                std::string(boost::beast::http::obsolete_reason(
                                    static_cast<boost::beast::http::status>(status_))));
  // Needs the buffered body, so write() sends the headers before clearing it.
  if (bodyAllowed() && !body_.empty() && findHeader("Content-Type") == nullptr) {
    headers_.emplace_back("Content-Type", sniffContentType(body_));
  }
  for (const auto& [n, v] : headers_) {
    // The handler's value can only turn keep-alive off; the line itself is written below from
    // keepAlive_, so it never appears twice.
    if (strcasecmp(n.c_str(), "Connection") == 0) continue;
    out += fmt::format("{}: {}\r\n", n, v);
  }
  out += fmt::format("Date: {}\r\n", httpDate(static_cast<long long>(::time(nullptr))));
  if (sized) {
    if (bodyAllowed() && findHeader("Content-Length") == nullptr) {
      out += fmt::format("Content-Length: {}\r\n", body_.size());
    }
  } else if (!head_ && bodyAllowed() && findHeader("Content-Length") == nullptr) {
    if (version_ >= 11) {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }
  if (!keepAlive_) {
    out += "Connection: close\r\n";
  } else if (version_ == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  broken_ = !sink_(out);
}

bool ResponseBuffer::finish() {
  if (!headersSent_) {
    sendHeaders(true);
    sendBody(body_);
  } else {
    sendBody(body_);
    // The zero-length chunk tells the peer that the body is complete.
    if (chunked_ && !broken_) broken_ = !sink_("0\r\n\r\n");
  }
  body_.clear();
  return keepAlive_ && !broken_;
}

}  // namespace vux::httpd
