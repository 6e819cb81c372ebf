/*
 * Converts between code points and UTF-8 and builds the escaped forms of text shown in messages.
 * The validity check and the three escaping functions all walk their input with decodeRune,
 * stepping by the length it returns; a length of 0 marks a bad byte, which the escapers write as
 * \xNN before moving on by one byte. That single-byte step lets decoding pick up again at the next
 * good sequence. No state is kept between calls.
 */
#include "text/utf8.h"

#include <fmt/format.h>

namespace vux::text {
namespace {

// An approximation of Go's unicode.IsPrint beyond ASCII: control, format, separator
// (other than the ASCII space), private-use and non-characters are not printable.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  // Catches the last two code points of each plane: U+1FFFE and U+1FFFF both give 0xFFFE under
  // this mask.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte carries the top bits and each following byte six more: U+00E9 gives 0xC0 | 3 =
    // C3, then 0x80 | 0x29 = A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// On a return of 0, `rune` may be untouched or hold a half-built value, so callers must test the
// length before reading it.
size_t decodeRune(std::string_view s, size_t i, char32_t& rune) {
  if (i >= s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this length; a smaller result is an overlong form.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
    return 0;
  }
  // Must precede the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(k) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, so it is refused.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendByteEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Holds no terminating NUL, so `sizeof escape` is exactly the four characters to append.
  const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  out.append(escape, sizeof escape);
}

std::string escapeInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t rune;
    const size_t len = decodeRune(s, i, rune);
    if (len == 0) {
      appendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

const char* sharedEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      appendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // Runs before the printable test, which would let the quote and the backslash through
    // unescaped.
    if (const char* e = sharedEscape(r)) {
      out += e;
      i += n;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          appendByteEscape(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // `n == 0` has to come first, since `r` may be unset after a failed decode.
    if (n == 0 || r < 0x20 || (r >= 0x7F && r < 0xA0)) {
      const size_t len = n == 0 ? 1 : n;
      // Works on bytes, not the code point: U+009B is stored as C2 9B and comes out as \xc2\x9b.
      for (size_t k = i; k < i + len; ++k) {
        // Only control bytes and bytes that are not UTF-8 come here, never a quote or a
        // backslash, so the shared escapes give just \n, \r and \t.
        const auto c = static_cast<unsigned char>(s[k]);
        if (const char* e = sharedEscape(c)) {
          out += e;
        } else {
          appendByteEscape(out, c);
        }
      }
      i += len;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vux::text
