#include "accounts/secrets.h"

#include <algorithm>
#include <utility>

#include "accounts/url.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux {
namespace {

// The value of `digits` hex digits at `text[i]`, in either case, or -1.
long hexAt(std::string_view text, size_t i, size_t digits) {
  if (i + digits > text.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + digits; ++k) {
    int d = vux::text::hexValue(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Where a spelling of the byte `want` that starts at `text[i]` ends: the byte itself, a
// URL escape "%XX" or a quoting escape "\xNN", hex digits in either case.
void byteSpellings(std::string_view text, size_t i, unsigned char want, std::vector<size_t>& ends) {
  if (i < text.size() && static_cast<unsigned char>(text[i]) == want) ends.push_back(i + 1);
  if (percentByte(text, i) == want) ends.push_back(i + 3);
  if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'x' &&
      hexAt(text, i + 2, 2) == want) {
    ends.push_back(i + 4);
  }
}

// Where a JSON or quoting escape of the whole character `r` that starts at `text[i]` ends:
// "\uXXXX", a surrogate pair of them, or a short escape such as "\"" or "\/".
void runeSpellings(std::string_view text, size_t i, char32_t r, std::vector<size_t>& ends) {
  if (i + 1 >= text.size() || text[i] != '\\') return;
  static constexpr std::pair<char, char> kShort[] = {
      {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'\n', 'n'}, {'\r', 'r'},
      {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}, {'\a', 'a'}, {'\v', 'v'}};
  for (auto [c, e] : kShort) {
    if (r == static_cast<char32_t>(c) && text[i + 1] == e) ends.push_back(i + 2);
  }
  if (text[i + 1] != 'u') return;
  if (r < 0x10000) {
    if (hexAt(text, i + 2, 4) == static_cast<long>(r)) ends.push_back(i + 6);
    return;
  }
  const long hi = 0xD800 + ((r - 0x10000) >> 10), lo = 0xDC00 + ((r - 0x10000) & 0x3FF);
  if (hexAt(text, i + 2, 4) == hi && text.substr(i + 6, 2) == "\\u" &&
      hexAt(text, i + 8, 4) == lo) {
    ends.push_back(i + 12);
  }
}

void unique(std::vector<size_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The length of the longest spelling of `secret` that starts at `text[at]`, 0 when none
// does. Each character may be spelt on its own way: its bytes as they are or escaped for
// a URL or a quoted text (per byte), or the character escaped for JSON. Every choice is
// followed, so a "%" that is itself escaped as "%25" is found as well as a plain one.
size_t spellingAt(std::string_view text, size_t at, std::string_view secret) {
  std::vector<size_t> here{at}, next, bytes, stepped;
  for (size_t k = 0; k < secret.size() && !here.empty();) {
    char32_t r = 0;
    size_t n = text::decodeRune(secret, k, r);
    const bool isRune = n > 0;
    if (n == 0) n = 1;
    next.clear();
    for (size_t p : here) {
      if (isRune) runeSpellings(text, p, r, next);
      bytes.assign({p});
      for (size_t b = k; b < k + n && !bytes.empty(); ++b) {
        stepped.clear();
        for (size_t q : bytes)
          byteSpellings(text, q, static_cast<unsigned char>(secret[b]), stepped);
        unique(stepped);
        bytes.swap(stepped);
      }
      next.insert(next.end(), bytes.begin(), bytes.end());
    }
    unique(next);
    here.swap(next);
    k += n;
  }
  return here.empty() ? 0 : here.back() - at;
}

}  // namespace

void SecretList::add(std::string_view secret) {
  // Kept as the bytes they stand for, so that every spelling of them is found; a "%" that
  // starts no escape, or one that was meant as itself, is kept as written too.
  std::string plain = percentDecode(secret);
  if (plain != secret && !secret.empty()) secrets_.emplace_back(secret);
  if (!plain.empty()) secrets_.push_back(std::move(plain));
}

std::string SecretList::mask(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    std::string next;
    next.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
      if (size_t n = spellingAt(out, i, secret); n > 0) {
        next += "***";
        i += n;
      } else {
        next.push_back(out[i++]);
      }
    }
    out.swap(next);
  }
  return out;
}

}  // namespace vux
