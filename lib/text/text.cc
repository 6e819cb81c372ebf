#include "text/text.h"

#include <fmt/format.h>

namespace vux::text {

namespace {

// The runs of `s` between white space, where `spaceLen(s, i)` is the length of the white
// space starting at `s[i]`, or 0.
template <class SpaceLen>
std::vector<std::string_view> splitFields(std::string_view s, SpaceLen spaceLen) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceLen(s, i);
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
    start = std::string_view::npos;
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::vector<std::string_view> splitLineFeeds(std::string_view s) {
  std::vector<std::string_view> lines = splitOn(s, '\n');
  if (lines.back().empty()) lines.pop_back();  // what follows a final line feed
  return lines;
}

std::vector<std::string_view> splitLines(std::string_view out, std::vector<size_t>* tooLong) {
  std::vector<std::string_view> lines = splitLineFeeds(out);
  // Only the last line may lack its line feed, and only then keeps its carriage return.
  const bool lastEnded = !out.empty() && out.back() == '\n';
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view& line = lines[k];
    if (line.size() > kMaxLine) {
      if (tooLong != nullptr) tooLong->push_back(line.size());
      line = {};
      continue;
    }
    if ((k + 1 < lines.size() || lastEnded) && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  return lines;
}

// Gives one piece more than there are separators: "a,,b" yields "a", "" and "b", and empty input
// yields one empty piece.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// The length in bytes of the white space at `i`, or 0 if there is none. `i` must be below
// `s.size()`; the `left` checks keep a sequence cut off at the end from being read past it.
size_t spaceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  if (isAsciiSpace(s[i])) return 1;
  switch (at(0)) {
    // A valid encoding is unique and a lead byte never continues another character, so
    // matching the exact encodings finds white space and nothing else.
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (at(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        unsigned char c = at(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                        // U+3000
      return left >= 3 && at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  // Scan forward (the encodings are only unambiguous that way), noting where the last
  // byte that is not white space ends.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n == 0)
      end = ++i;
    else
      i += n;
  }
  // For " a b " the scan leaves start 1 and end 4, giving "a b". With white space alone, both
  // equal the size and the view is empty.
  return s.substr(start, end - start);
}

std::string_view trimBytes(std::string_view s, std::string_view set) {
  const size_t start = s.find_first_not_of(set);
  if (start == std::string_view::npos) return {};
  // Some byte outside `set` exists by now, so the search from the back finds one too.
  return s.substr(start, s.find_last_not_of(set) - start + 1);
}

std::vector<std::string_view> fields(std::string_view s) { return splitFields(s, spaceAt); }

std::vector<std::string_view> asciiFields(std::string_view s) {
  return splitFields(
      s, [](std::string_view t, size_t i) -> size_t { return isAsciiSpace(t[i]) ? 1 : 0; });
}

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char ch : name) {
    // The kernel's isspace() also counts 0xA0.
    if (ch == '/' || ch == ':' || ch == '\0' || isAsciiSpace(ch) ||
        static_cast<unsigned char>(ch) == 0xA0) {
      return false;
    }
  }
  return true;
}

std::string shortDuration(long long ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The padding keeps 1050 ms from reading as 1.5: "1.050" becomes "1.05s". Whole seconds have
  // returned above, so a nonzero digit stops the stripping before the point.
  std::string s = fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

}  // namespace vux::text
