#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// One HTTP request through libcurl, with the settings every client of the project shares:
// http and https only, no redirects followed (the caller decides on a Location), proxies
// from the environment as Go-style clients read them, CA files from SSL_CERT_FILE and
// SSL_CERT_DIR, gzip accepted, one overall time limit, the body kept whole up to a cap.
// No exception leaves it and nothing is retried.
namespace vux::httpc {

struct Request {
  std::string url;
  std::chrono::milliseconds timeout{10000};
  std::size_t maxBody = std::size_t{64} << 20;  // counted after gzip decoding
  // Keep the body of an answer other than 200 (an API's error object); otherwise the
  // transfer is cut once such an answer's headers are in.
  bool keepErrorBody = false;
  // Sent as an application/x-www-form-urlencoded POST when not empty; a GET otherwise.
  std::string form;
};

// What came back, or how far it got. The fields are the caller's to judge: `headersDone`
// false means no final answer arrived (see `code` and `cause`).
struct Exchange {
  int code = 0;              // libcurl's CURLcode; 0 when the transfer completed
  bool timedOut = false;     // the time limit ended it
  std::string cause;         // libcurl's own account of a failure
  long status = 0;           // the final status line's code
  bool headersDone = false;  // the final status line and all its headers arrived
  bool refusedBody = false;  // cut after the headers of a non-200 (keepErrorBody off)
  std::string location;      // the Location header, trimmed
  std::string body;
  std::string keepFailure;  // why the body could not be kept (over the cap, no memory)
};

// Performs one request (initialising libcurl once per process).
Exchange perform(const Request& r);

// `s` percent-encoded for a query string or form value (RFC 3986 unreserved kept).
std::string escape(std::string_view s);

}  // namespace vux::httpc
