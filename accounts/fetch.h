#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"

namespace vux {

// Texts that must never reach the log (the service token, URL passwords).
class secretList {
 public:
  // `secret` as it stands in a URL; its "%XX" escapes are resolved.
  void add(std::string_view secret);
  // `text` with every occurrence of every secret replaced by "***", in any spelling:
  // each byte as it is or as a "%XX" escape, in upper or lower case.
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

// The result of one fetch, before it is applied: either a failure line to log, or the
// decoded table (null for an empty one).
struct fetchOutcome {
  bool ok = false;
  std::string logLine;  // a failure, already masked
  std::shared_ptr<accountTable> table;
};

// Runs the GET exchange (redirects included) and decodes the answer.
fetchOutcome runFetch(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace vux
