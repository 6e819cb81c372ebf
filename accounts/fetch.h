#pragma once

#include <chrono>
#include <string>

#include "accounts/secrets.h"
#include "text/result.h"

// The account service's HTTP client: one GET exchange through libcurl, redirects
// followed by hand, the answer's body kept whole up to a cap.
namespace vux {

// The result of one exchange, before it is decoded: the body of a 200 answer, or the
// failure line to log, already masked.
struct FetchOutcome {
  Result<std::string> body = fail("not fetched");
  SecretList secrets;  // every secret of the exchange, for masking the line as written
};

// The largest answer body kept, counted after gzip decoding.
inline constexpr size_t kMaxBody = size_t{64} << 20;

// Runs the GET exchange of `url` (redirects included) within `timeout`.
FetchOutcome runFetch(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace vux
