#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "text/result.h"

namespace vux {

// Texts that must never reach the log (the service token, URL passwords).
class SecretList {
 public:
  // `secret` as it stands in a URL; its "%XX" escapes are resolved.
  void add(std::string_view secret);
  // `text` with every occurrence of every secret replaced by "***", in any spelling:
  // each byte as it is, as a URL escape "%XX" (so "%" also as "%25") or as a quoting
  // escape "\xNN", hex in either case; each character also JSON-escaped ("\uXXXX", a
  // surrogate pair, or a short escape such as "\/" or "\"").
  std::string mask(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

// The token of an account service URL: what stands between the first
// "/api/v1/internal/" and a final "/bandwidth/vm_accounts"; empty when the URL lacks them.
std::string tokenOf(std::string_view url);
// The password of the URL's user-info part, if any.
std::string passwordOf(std::string_view url);
// `text` with each "%XX" escape replaced by the byte it stands for.
std::string percentDecode(std::string_view text);

// The result of one fetch, before it is applied: the decoded table (null for an empty one),
// or the failure line to log, already masked.
struct FetchOutcome {
  Result<std::shared_ptr<AccountTable>> table = fail("not fetched");
  SecretList secrets;  // every secret of the exchange, for masking the line as written
};

// The largest answer body kept, counted after gzip decoding.
inline constexpr size_t kMaxBody = size_t{64} << 20;

// Runs the GET exchange (redirects included) and decodes the answer.
FetchOutcome runFetch(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace vux
