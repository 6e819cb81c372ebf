#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Lexical path rules, worked on the text alone (no file system is asked): the sysfs
// reader builds its paths with them and the HTTP server its canonical request paths.
namespace vux::text {

// Lexical clean: one "/" per run, "." dropped, ".." removes the element before it (at the
// root it is dropped; a relative path keeps its leading ".." elements), no trailing "/";
// "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty pieces with "/" and cleans the result lexically; nothing but empty
// pieces gives "".
std::string joinPath(std::initializer_list<std::string_view> pieces);

}  // namespace vux::text
