#pragma once

#include <cctype>
#include <cstring>
#include <string>

// System error texts. Kept in the header so that every library, however low, can use them
// without linking another one.
namespace vux::text {

// The C library's text for `err` ("No such file or directory"); safe on any thread.
inline std::string systemErrorText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text to use
}

// The same text starting lower case, as this program's messages write system errors
// ("no such file or directory").
inline std::string errnoText(int err) {
  std::string s = systemErrorText(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace vux::text
