#pragma once

#include <string>
#include <string_view>

namespace vux::httpd {

// The canonical form of a request path: "." and ".." resolved, repeated slashes merged,
// a leading slash added when missing, a trailing slash kept. "" becomes "/".
std::string canonicalPath(std::string_view path);

// The Location of a redirect to `path` (canonical, so it begins with a single slash).
// Browsers read a backslash as a slash, so "/\host" as "//host", another server: every
// backslash goes out percent-encoded. Such a path routes alike either way (to the landing
// page: no other route holds a backslash).
std::string redirectPath(std::string_view path);

}  // namespace vux::httpd
