#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Line and white-space rules for the outputs of external programs.
namespace vux::text {

// The longest line the reader holds, counting a carriage return before its line feed.
inline constexpr size_t kMaxLine = 65535;

// Cuts `s` at line feeds and nothing else: every carriage return stays and no line is too
// long. The empty piece after a final line feed is no line. For text the kernel writes
// (proc files), whose lines may be longer than splitLines holds: /proc/stat's "intr" line
// on a machine with many interrupts.
std::vector<std::string_view> splitLineFeeds(std::string_view s);

// Cuts `out` at line feeds (splitLineFeeds), dropping one carriage return before each. Text after
// the last line feed is one more line. A line longer than kMaxLine is skipped: it stands in the
// result as an empty line, so later lines keep their numbers, and its length is added to `tooLong`
// when given; the lines after it are read as usual.
std::vector<std::string_view> splitLines(std::string_view out,
                                         std::vector<size_t>* tooLong = nullptr);

// The pieces of `s` between the separators, empty ones included: n separators give n + 1
// pieces.
std::vector<std::string_view> splitOn(std::string_view s, char sep);

// True for the six ASCII white-space bytes of C's isspace(): space, \t, \n, \v, \f, \r.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Byte length of the Unicode White_Space character starting at `s[i]`, or 0. Bytes that
// are not valid UTF-8 are never white space.
size_t spaceAt(std::string_view s, size_t i);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// `s` without the leading and trailing bytes that occur in `set`, for grammars that name
// their own blanks (an HTTP header's spaces) rather than Unicode's.
std::string_view trimBytes(std::string_view s, std::string_view set);

// The runs of non-white-space in `s`, in order.
std::vector<std::string_view> fields(std::string_view s);

// The runs of bytes in `s` that are not ASCII white space (isAsciiSpace), in order: the
// fields of text the kernel writes, where no other byte separates.
std::vector<std::string_view> asciiFields(std::string_view s);

// The value of the hexadecimal digit `c` (either case), or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` read as a whole decimal number of type Int: digits only (a sign where Int has one),
// nothing before or after, and within Int's range; otherwise nothing.
template <class Int>
std::optional<Int> parseDecimal(std::string_view s) {
  Int v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// What the kernel accepts as a network interface name: 1 to 15 bytes, not "." or "..",
// no "/", ":", NUL or white space. A name that passes is one path step, never more.
bool validInterfaceName(std::string_view name);

// A duration as Go writes one: "5ms", "320ms", "1s", "1.5s", "30s".
std::string shortDuration(long long milliseconds);

}  // namespace vux::text
