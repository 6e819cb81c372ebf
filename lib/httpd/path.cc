#include "httpd/path.h"

#include <fmt/format.h>

#include "text/path.h"

namespace vux::httpd {

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // Rooted, so ".." at the root stays at the root; the clean drops the trailing slash.
  std::string out =
      text::cleanPath(path.front() == '/' ? std::string(path) : "/" + std::string(path));
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string redirectPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vux::httpd
