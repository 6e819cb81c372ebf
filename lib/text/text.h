#pragma once

#include <string_view>
#include <vector>

// Line and white-space rules for the outputs of external programs.
namespace vux::text {

// The longest line the reader holds, counting a carriage return before its line feed.
inline constexpr size_t kMaxLine = 65535;

// Cuts `out` at line feeds, dropping one carriage return before each. Text after the
// last line feed is one more line. A line longer than kMaxLine is skipped: it stands in
// the result as an empty line, so later lines keep their numbers, and its length is
// added to `tooLong` when given; the lines after it are read as usual.
std::vector<std::string_view> splitLines(std::string_view out,
                                         std::vector<size_t>* tooLong = nullptr);

// Byte length of the Unicode White_Space character starting at `s[i]`, or 0. Bytes that
// are not valid UTF-8 are never white space.
size_t spaceAt(std::string_view s, size_t i);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// The runs of non-white-space in `s`, in order.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace vux::text
