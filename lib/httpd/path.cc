/*
 * Normalises request paths for routing and makes them fit for a Location header. Both functions
 * work on the text alone and decode no percent escapes.
 */
#include "httpd/path.h"

#include <fmt/format.h>

#include <vector>

namespace vux::httpd {

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // Views into path, so no segment is copied until the result is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // Only a literal final slash is kept: "/a/b/.." gives "/a", "/a/b/../" gives "/a/".
  if (path.back() == '/') out += '/';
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
