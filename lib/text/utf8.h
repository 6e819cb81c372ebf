#pragma once

#include <string>
#include <string_view>

// UTF-8 decoding and Go-compatible quoting, shared by every place that shows outside
// text in a message.
namespace vux::text {

// Decodes the UTF-8 sequence at `s[i]` into `rune`; returns its length, or 0 when it is
// malformed (overlong forms, surrogates and values past U+10FFFF included) or cut off.
size_t decodeRune(std::string_view s, size_t i, char32_t& rune);

// Appends the UTF-8 encoding of `rune` (at most U+10FFFF) to `out`.
void appendRune(std::string& out, char32_t rune);

// True when `s` is well-formed UTF-8.
bool validUtf8(std::string_view s);

// `s` in double quotes with Go's escapes (strconv.Quote, the %q verb): \a \b \f \n \r \t
// \v \\ \", \xNN for bytes that are not UTF-8, \uNNNN / \UNNNNNNNN for unprintable
// characters.
std::string goQuote(std::string_view s);

// Appends "\xNN", the escape of the byte `b` (two lower-case hex digits), the form that
// every escaping helper here writes for a byte that is not text.
void appendByteEscape(std::string& out, unsigned char b);

// `s` with each byte that is not part of valid UTF-8 written as "\xNN"; valid UTF-8
// (control characters included) stays as it is.
std::string escapeInvalidUtf8(std::string_view s);

// The backslash escape that JSON and Go string literals share for `c` (quote, backslash,
// line feed, carriage return, tab), or null for any other character.
const char* sharedEscape(char32_t c);

// `s` made safe for one log line: control characters (C0, DEL and C1) become \n, \r, \t
// or \xNN per byte, and bytes that are not UTF-8 become \xNN; valid printable UTF-8 stays
// as it is. Outside names pass through this, so none can start a forged line or steer a
// terminal.
std::string escapeControls(std::string_view s);

}  // namespace vux::text
