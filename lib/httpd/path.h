#pragma once

#include <string>
#include <string_view>

namespace vux::httpd {

// The canonical form of a request path: "." and ".." resolved, repeated slashes merged,
// a leading slash added when missing, a trailing slash kept. "" becomes "/".
std::string canonicalPath(std::string_view path);

}  // namespace vux::httpd
