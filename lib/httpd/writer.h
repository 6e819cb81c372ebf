#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/httpd.h"

namespace vux::httpd {

// The reply to one request, written through `sink` (false from the sink: the peer has
// gone). The body is held back up to `kBufferSize` bytes: a reply that fits goes out with
// Content-Length when the handler is done; a longer one goes out as it is written,
// chunked for HTTP/1.1 and until close for HTTP/1.0. HEAD replies carry headers only.
class ResponseBuffer : public ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // `connected` tells whether the peer is still there (none: as far as writes tell).
  ResponseBuffer(const Request& request, bool keepAlive, std::function<bool(std::string_view)> sink,
                 std::function<bool()> connected = {});

  void setStatus(int status) override;
  void setHeader(std::string_view name, std::string_view value) override;
  bool write(std::string_view data) override;
  bool connected() const override;

  // Sends what is left. Returns whether the connection can carry another request.
  bool finish();

 private:
  bool bodyAllowed() const;
  void sendHeaders(bool sized);
  void sendBody(std::string_view data);
  const std::string* findHeader(std::string_view name) const;

  bool head_;
  int version_;
  bool keepAlive_;
  std::function<bool(std::string_view)> sink_;
  std::function<bool()> connected_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
};

// The Content-Type given to a body whose handler set none.
std::string_view sniffContentType(std::string_view body);

// An HTTP date such as "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(long long epochSeconds);

}  // namespace vux::httpd
