// The UTF-8, white-space, line and quoting helpers. Quoting is checked by reading the
// quoted text back with a strict reader of Go's escapes written here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.h"
#include "text/utf8.h"

namespace {

std::optional<uint32_t> hexValue(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Go's strconv.Unquote for double-quoted text, refusing raw control bytes and invalid
// UTF-8 between the quotes (Quote never leaves those unescaped).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      char32_t r;
      size_t n = vux::text::decodeRune(q, i, r);
      if (n == 0) return std::nullopt;
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    static constexpr std::string_view kSimple = "abfnrtv\\\"";
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (size_t k = kSimple.find(e); k != std::string_view::npos) {
      out += kMeaning[k];
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return std::nullopt;
    auto v = hexValue(q.substr(i, digits));
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      vux::text::appendRune(out, static_cast<char32_t>(*v));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // validUtf8 agrees with decoding rune by rune, and a decoded rune encodes back the same.
  bool valid = true;
  for (size_t i = 0; i < in.size();) {
    char32_t r;
    size_t n = vux::text::decodeRune(in, i, r);
    if (n == 0) {
      valid = false;
      ++i;
      continue;
    }
    std::string back;
    vux::text::appendRune(back, r);
    if (back != in.substr(i, n)) std::abort();
    i += n;
  }
  if (valid != vux::text::validUtf8(in)) std::abort();

  auto quoted = vux::text::goQuote(in);
  auto read = unquote(quoted);
  if (!read || *read != in) std::abort();

  std::string_view trimmed = vux::text::trimSpace(in);
  if (vux::text::trimSpace(trimmed) != trimmed) std::abort();
  for (auto f : vux::text::fields(in)) {
    if (f.empty()) std::abort();
    for (size_t i = 0; i < f.size(); ++i) {
      if (vux::text::spaceAt(f, i) != 0) std::abort();
    }
  }
  for (auto line : vux::text::splitLines(in)) {
    if (line.find('\n') != std::string_view::npos || line.size() > vux::text::kMaxLine) {
      std::abort();
    }
  }
  return 0;
}
