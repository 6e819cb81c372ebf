/*
 * Splits a path at "/" and keeps the surviving elements on a stack of views into the input;
 * joinPath only concatenates and leaves the tidying to cleanPath.
 */
#include "text/path.h"

#include <vector>

#include "text/text.h"

namespace vux::text {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  for (std::string_view e : splitOn(path, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." is not popped: "a/../../b" drops "a", keeps the second ".." and gives "../b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a relative path keeps leading ".." elements
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Tested here because cleanPath would turn "" into ".".
  return joined.empty() ? std::string() : cleanPath(joined);
}

}  // namespace vux::text
