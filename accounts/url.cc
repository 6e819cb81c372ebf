/*
 * Builds the account URL and takes secrets back out of URLs by plain string search, without a full
 * parser. Building and token extraction share the prefix and suffix constants, so they stay in
 * step. The extracted token is still escaped; percentDecode gives its raw form.
 */
#include "accounts/url.h"

#include <fmt/format.h>

#include <cctype>

#include "text/text.h"

namespace vux {
namespace {

constexpr std::string_view kPrefix = "/api/v1/internal/", kSuffix = "/bandwidth/vm_accounts";

}  // namespace

std::string accountsURL(std::string_view baseURL, std::string_view token) {
  std::string escaped;
  // Unsigned, because std::isalnum is undefined for negative values other than EOF; the token a/b
  // becomes a%2Fb.
  for (unsigned char c : token) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("{}{}{}{}", baseURL, kPrefix, escaped, kSuffix);
}

std::string tokenOf(std::string_view url) {
  size_t start = url.find(kPrefix);
  if (start == std::string_view::npos || !url.ends_with(kSuffix)) return "";
  start += kPrefix.size();
  size_t end = url.size() - kSuffix.size();
  // Prefix and suffix can share one slash, which puts end one below start; the comparison keeps
  // the subtraction from wrapping.
  return end > start ? std::string(url.substr(start, end - start)) : "";
}

std::string passwordOf(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user info and the first colon in it starts the password:
  // user:p@ss@host:3128 gives p@ss.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? "" : std::string(userinfo.substr(colon + 1));
}

int percentByte(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || text[i] != '%') return -1;
  int hi = text::hexValue(text[i + 1]), lo = text::hexValue(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Decoded bytes are not looked at again, so %2541 gives %41.
    if (int b = percentByte(text, i); b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace vux
