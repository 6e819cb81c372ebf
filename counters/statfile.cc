#include "counters/statfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace vux::statfile {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a relative path keeps leading ".." elements
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

namespace {

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence at the start of `s`; nothing when it is not valid.
struct rune {
  char32_t c;
  size_t len;
};
std::optional<rune> decodeRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return rune{b0, 1};
  size_t len;
  char32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return rune{c, len};
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    auto r = decodeRune(text);
    if (!r || !isWhiteSpace(r->c)) break;
    text.remove_prefix(r->len);
  }
  while (!text.empty()) {
    // The last rune starts at most three continuation bytes before the end.
    bool trimmed = false;
    for (size_t len = 1; len <= 4 && len <= text.size(); ++len) {
      auto r = decodeRune(text.substr(text.size() - len));
      if (r && r->len == len) {
        if (isWhiteSpace(r->c)) {
          text.remove_suffix(len);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

counterRead parseCounter(std::string_view text) {
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";
  if (text.empty()) return {0, quoted + "invalid syntax"};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return {0, quoted + "invalid syntax"};
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (kMax - d) / 10) return {kMax, quoted + "value out of range"};
    n = n * 10 + d;
  }
  return {n, std::nullopt};
}

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char ch : name) {
    switch (static_cast<unsigned char>(ch)) {
      // The kernel's isspace() also counts 0xA0.
      case '/':
      case ':':
      case '\0':
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case 0xA0:
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace vux::statfile

namespace vux {

counterRead readTapCounter(std::string_view tap, std::string_view counter, std::string_view root) {
  // The tap name comes from virsh output; a name such as ".." or "a/b" must not lead the
  // read outside that interface's statistics folder.
  if (!statfile::validInterfaceName(tap)) {
    return {0, "invalid interface name \"" + std::string(tap) + "\""};
  }
  const std::string path = statfile::joinPath({root, tap, "statistics", counter});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, "open " + path + ": " + std::strerror(errno)};
  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return {0, "read " + path + ": " + std::strerror(err)};
    }
  }
  ::close(fd);
  return statfile::parseCounter(statfile::trimSpace(content));
}

}  // namespace vux
