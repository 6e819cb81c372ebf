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
  void add(std::string secret);
  // `text` with every occurrence of every secret replaced by "***".
  std::string mask(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

// The token of an account service URL: what stands between the first
// "/api/v1/internal/" and a final "/bandwidth/vm_accounts"; empty when the URL lacks them.
std::string tokenOf(std::string_view url);
// The password of the URL's user-info part, if any.
std::string passwordOf(std::string_view url);
// Double-quoted, with quotes, backslashes and non-printable bytes escaped.
std::string quoteText(std::string_view text);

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
