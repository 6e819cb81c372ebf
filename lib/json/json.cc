#include "json/json.h"

#include <fmt/format.h>

#include <vector>

#include "text/text.h"
#include "text/utf8.h"

namespace vux::json {

namespace {

// A character as the error texts show it: 'x', '\n', '\x01', or a whole UTF-8 character.
std::string quoteChar(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  char32_t r;
  if (c >= 0x80) {
    if (size_t n = text::decodeRune(s, i, r); n > 0) return fmt::format("'{}'", s.substr(i, n));
  }
  std::string quoted = "'";
  text::appendByteEscape(quoted, c);
  return quoted + "'";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text with an explicit stack of open containers: no recursion, so
// nesting costs one byte of heap per level, not stack.
class Reader {
 public:
  Reader(std::string_view text, Handler& h) : t_(text), h_(h) {}

  std::string run() {
    skipSpace();
    for (;;) {
      if (!value()) return std::move(err_);
      // A value is complete: close every container it completes.
      for (;;) {
        skipSpace();
        if (open_.empty()) {
          if (i_ < t_.size()) return fail("after top-level value");
          return {};
        }
        if (i_ >= t_.size()) return fail("");
        const char c = t_[i_];
        if (open_.back() == '[') {
          if (c == ']') {
            ++i_;
            close();
            continue;
          }
          if (c != ',') return fail("after array element");
          ++i_;
          skipSpace();
          break;
        }
        if (c == '}') {
          ++i_;
          close();
          continue;
        }
        if (c != ',') return fail("after object key:value pair");
        ++i_;
        skipSpace();
        if (!key()) return std::move(err_);
        break;
      }
    }
  }

 private:
  std::string fail(std::string_view where) {
    setError(where);
    return std::move(err_);
  }
  bool setError(std::string_view where) {
    if (i_ >= t_.size()) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = fmt::format("invalid character {} {}", quoteChar(t_, i_), where);
    }
    return false;
  }

  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }

  // Reads one value starting at i_. A container is opened and its first key read; the
  // caller's loop goes on from there. Returns false with err_ set.
  bool value() {
    for (;;) {
      if (i_ >= t_.size()) return setError("looking for beginning of value");
      const char c = t_[i_];
      if (c == '[' || c == '{') {
        if (open_.size() >= kMaxDepth) {
          err_ = "exceeded max depth";
          return false;
        }
        ++i_;
        open_.push_back(c);
        if (c == '[') {
          h_.beginArray();
        } else {
          h_.beginObject();
        }
        skipSpace();
        if (i_ < t_.size() && t_[i_] == (c == '[' ? ']' : '}')) {
          ++i_;
          close();
          return true;
        }
        if (c == '{' && !key()) return false;
        continue;  // the first item or member value
      }
      if (c == '"') {
        std::string_view s;
        if (!string(value_, s)) return false;
        h_.string(s);
      } else if (c == '-' || isDigit(c)) {
        const size_t start = i_;
        if (!number()) return false;
        h_.number(t_.substr(start, i_ - start));
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (!literal(word)) return false;
        if (c == 'n') {
          h_.null();
        } else {
          h_.boolean(c == 't');
        }
      } else {
        return setError("looking for beginning of value");
      }
      return true;
    }
  }

  // Reads `"name"` and `:` of an object member, leaving i_ at its value.
  bool key() {
    if (i_ >= t_.size() || t_[i_] != '"') {
      return setError("looking for beginning of object key string");
    }
    std::string_view name;
    if (!string(key_, name)) return false;
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != ':') return setError("after object key");
    ++i_;
    skipSpace();
    h_.key(name);
    return true;
  }

  // Four hex digits at i_, or -1 with err_ set.
  int hex4() {
    int r = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const int d = i_ < t_.size() ? vux::text::hexValue(t_[i_]) : -1;
      if (d < 0) {
        setError("in \\u hexadecimal character escape");
        return -1;
      }
      r = r * 16 + d;
    }
    return r;
  }

  // A trailing surrogate escape "\uDC00".."\uDFFF" right at `at`, or -1.
  int trailingSurrogateAt(size_t at) const {
    if (at + 6 > t_.size() || t_[at] != '\\' || t_[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int d = vux::text::hexValue(t_[k]);
      if (d < 0) return -1;
      r = r * 16 + d;
    }
    return r >= 0xDC00 && r <= 0xDFFF ? r : -1;
  }

  // Reads a string literal at i_. Without escapes `out` views the input itself;
  // otherwise it views `scratch`, which holds the unescaped text.
  bool string(std::string& scratch, std::string_view& out) {
    ++i_;  // the opening quote
    const size_t begin = i_;
    bool escaped = false;
    for (;;) {
      size_t run = i_;
      while (run < t_.size()) {
        const auto c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (escaped) scratch.append(t_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= t_.size()) return setError("");
      const char c = t_[i_];
      if (c == '"') {
        out = escaped ? std::string_view(scratch) : t_.substr(begin, i_ - begin);
        ++i_;
        return true;
      }
      if (c != '\\') return setError("in string literal");
      if (!escaped) {
        escaped = true;
        scratch.assign(t_.substr(begin, i_ - begin));
      }
      ++i_;
      if (i_ >= t_.size()) return setError("");
      const char e = t_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          scratch += e;
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          const int u = hex4();
          if (u < 0) return false;
          char32_t r = static_cast<char32_t>(u);
          if (r >= 0xD800 && r <= 0xDFFF) {
            const int low = r <= 0xDBFF ? trailingSurrogateAt(i_) : -1;
            if (low >= 0) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i_ += 6;
            } else {
              r = 0xFFFD;  // a surrogate outside a pair
            }
          }
          text::appendRune(scratch, r);
          break;
        }
        default:
          --i_;
          return setError("in string escape code");
      }
    }
  }

  // Digits at i_: at least one, else an error naming the character met.
  bool digits() {
    if (i_ >= t_.size()) return setError("");
    if (!isDigit(t_[i_])) return setError("in numeric literal");
    while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    return true;
  }

  bool number() {
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size()) return setError("");
    if (t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= t_.size()) return setError("");
      if (t_[i_] != word[k]) {
        return setError(fmt::format("in literal {} (expecting '{}')", word, word[k]));
      }
    }
    return true;
  }

  void close() {
    const char c = open_.back();
    open_.pop_back();
    if (c == '[') {
      h_.endArray();
    } else {
      h_.endObject();
    }
  }

  std::string_view t_;
  Handler& h_;
  size_t i_ = 0;
  std::vector<char> open_;   // '[' or '{' for each open container
  std::string key_, value_;  // unescaped texts of the current key and string value
  std::string err_;
};

}  // namespace

Result<void> read(std::string_view text, Handler& h) {
  std::string error = Reader(text, h).run();
  if (!error.empty()) return vux::fail(std::move(error));
  return {};
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace vux::json
