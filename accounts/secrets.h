#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vux
