/*
 * Turns JSON text into a tree of nodes in one pass and takes such trees apart again without deep
 * recursion. The parser's run() alternates between value(), which opens containers until one value
 * is complete, and a loop that deals with commas and closing brackets. A finished value goes
 * through add() into the innermost open container, or becomes the root when none is open. A second
 * stack holds the current member name of each open object and must be pushed and popped in step
 * with the containers. The first error ends the parse, and no partial tree is returned.
 */
#include "counters/rawjson.h"

#include <fmt/format.h>

namespace vux::rawjson {

node& node::operator=(node&& other) noexcept {
  // Without this check a self-assignment would move the value into `old` and lose it.
  if (this != &other) {
    node old(std::move(*this));  // the old value goes through the iterative destructor
    k = other.k;
    b = other.b;
    text = std::move(other.text);
    items = std::move(other.items);
    members = std::move(other.members);
  }
  return *this;
}

node::~node() {
  // Ends the destructor at once for scalars, empty containers and nodes whose children were moved
  // away, which keeps the calls made by clear() below shallow.
  if (items.empty() && members.empty()) return;
  auto nested = [](const node& n) { return !n.items.empty() || !n.members.empty(); };
  try {
    std::vector<node> pending;
    // Moves every child that has children of its own to the work list, so clear() destroys only
    // leaves and emptied nodes. For [[[1]]] the root hands over [[1]], which in turn hands over
    // [1], and no destructor has to descend through the levels.
    auto release = [&](node& n) {
      for (node& c : n.items) {
        if (nested(c)) pending.push_back(std::move(c));
      }
      for (auto& m : n.members) {
        if (nested(m.second)) pending.push_back(std::move(m.second));
      }
      n.items.clear();
      n.members.clear();
    };
    release(*this);
    while (!pending.empty()) {
      // The node is moved out before release() runs, because release() may grow `pending` and so
      // invalidate a reference to its last element.
      node n = std::move(pending.back());
      pending.pop_back();
      release(n);
    }
  } catch (...) {
    // No memory for the work list: what is left is released the ordinary way.
  }
}

namespace {

// A character as the error texts show it: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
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
  // Works on single bytes, so a multi-byte character shows only its first: "é" gives '\xc3'.
  return fmt::format("'\\x{:02x}'", c);
}

// Just the four characters JSON allows; std::isspace would also take vertical tab and form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+1F600, for example, takes the last branch and becomes F0 9F 98 80. Surrogates must not be
// passed in; string() pairs or replaces them first.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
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

// One pass over the text with an explicit stack of open containers: no recursion, so
// the nesting depth costs heap, not stack.
class parser {
 public:
  explicit parser(std::string_view text) : t_(text) {}

  // In the inner loop `continue` looks for a further closing bracket and `break` goes back to read
  // the next value. For [1,[2]] the first "]" closes the inner array into the outer one, the
  // second makes the outer one the root, and the empty stack then ends the parse.
  parseResult run() {
    skipSpace();
    for (;;) {
      if (!value()) return {std::nullopt, std::move(err_)};
      // A value is complete: close every container it completes.
      for (;;) {
        skipSpace();
        if (stack_.empty()) {
          if (i_ < t_.size()) return fail("after top-level value");
          return {std::move(root_), {}};
        }
        if (i_ >= t_.size()) return fail("");
        const char c = t_[i_];
        if (stack_.back().k == kind::array) {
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
        if (!key()) return {std::nullopt, std::move(err_)};
        break;
      }
    }
  }

 private:
  parseResult fail(std::string_view where) {
    setError(where);
    return {std::nullopt, std::move(err_)};
  }
  // End of input takes precedence over `where`, so callers pass an empty text only where i_ is at
  // the end. The result is always false, so a reader can return it directly.
  bool setError(std::string_view where) {
    if (i_ >= t_.size()) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = fmt::format("invalid character {} {}", quoteChar(static_cast<unsigned char>(t_[i_])),
                         where);
    }
    return false;
  }

  void skipSpace() {
    while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
  }

  // Reads one value starting at i_. A container is opened and its first member or item
  // read; the caller's loop goes on from there. Returns false with err_ set.
  bool value() {
    for (;;) {
      if (i_ >= t_.size()) return setError("");
      const char c = t_[i_];
      if (c == '[' || c == '{') {
        // Checked before the push: with kMaxDepth containers open, the next bracket is refused.
        if (stack_.size() >= kMaxDepth) {
          err_ = "exceeded max depth";
          return false;
        }
        ++i_;
        node n;
        n.k = c == '[' ? kind::array : kind::object;
        stack_.push_back(std::move(n));
        if (c == '{') keys_.emplace_back();
        skipSpace();
        // An empty container is accepted only here, right after its opening bracket. After a
        // comma, as in [1,], value() meets the "]" and reports it.
        if (i_ < t_.size() && t_[i_] == (c == '[' ? ']' : '}')) {
          ++i_;
          close();
          return true;
        }
        if (c == '{' && !key()) return false;
        continue;  // the first item or member value
      }
      node n;
      if (c == '"') {
        n.k = kind::string;
        if (!string(n.text)) return false;
      } else if (c == '-' || isDigit(c)) {
        n.k = kind::number;
        if (!number(n.text)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (!literal(word)) return false;
        n.k = c == 'n' ? kind::null : kind::boolean;
        n.b = c == 't';
      } else {
        return setError("looking for beginning of value");
      }
      add(std::move(n));
      return true;
    }
  }

  // Reads `"name"` and `:` of an object member, leaving i_ at its value.
  bool key() {
    if (i_ >= t_.size() || t_[i_] != '"') {
      return setError("looking for beginning of object key string");
    }
    if (!string(keys_.back())) return false;
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != ':') return setError("after object key");
    ++i_;
    skipSpace();
    return true;
  }

  // Four hex digits at i_, or -1 with err_ set.
  int hex4() {
    int r = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const int d = i_ < t_.size() ? hexValue(t_[i_]) : -1;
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
      const int d = hexValue(t_[k]);
      if (d < 0) return -1;
      r = r * 16 + d;
    }
    return r >= 0xDC00 && r <= 0xDFFF ? r : -1;
  }

  bool string(std::string& out) {
    out.clear();
    ++i_;  // the opening quote
    for (;;) {
      size_t run = i_;
      while (run < t_.size()) {
        // Unsigned, because bytes from 0x80 up would be negative in a signed char and pass for
        // control characters.
        const auto c = static_cast<unsigned char>(t_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(t_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= t_.size()) return setError("");
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return setError("in string literal");
      ++i_;
      if (i_ >= t_.size()) return setError("");
      const char e = t_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const int u = hex4();
          if (u < 0) return false;
          char32_t r = static_cast<char32_t>(u);
          if (r >= 0xD800 && r <= 0xDFFF) {
            const int low = r <= 0xDBFF ? trailingSurrogateAt(i_) : -1;
            if (low >= 0) {
              // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. i_ then skips the
              // second escape, which trailingSurrogateAt() only looked at.
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i_ += 6;
            } else {
              r = 0xFFFD;  // a surrogate outside a pair
            }
          }
          appendUtf8(out, r);
          break;
        }
        default:
          // Steps back onto the escape letter, so that the error names it and not the character
          // after it.
          --i_;
          return setError("in string escape code");
      }
    }
  }

  // Fails in two ways: at the end of input err_ is set, on a non-digit it is still empty and the
  // caller adds its own text.
  bool digits() {
    if (i_ >= t_.size()) return setError("");
    if (!isDigit(t_[i_])) return false;
    while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    return true;
  }

  bool number(std::string& out) {
    const size_t start = i_;
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size()) return setError("");
    // A leading zero ends the integer part, so 01 reads as 0 and run() then rejects the 1.
    if (t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return err_.empty() ? setError("in numeric literal") : false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) {
        return err_.empty() ? setError("after decimal point in numeric literal") : false;
      }
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return err_.empty() ? setError("in exponent of numeric literal") : false;
    }
    out.assign(t_.substr(start, i_ - start));
    return true;
  }

  // The caller has already matched the first letter, so comparison starts at the second.
  bool literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= t_.size()) return setError("");
      if (t_[i_] != word[k]) {
        return setError(fmt::format("in literal {} (expecting {})", word,
                                    quoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    return true;
  }

  void add(node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().k == kind::array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.emplace_back(std::move(keys_.back()), std::move(n));
    }
  }
  void close() {
    // The container and its name slot come off the stacks before add(), which must see the parent
    // and the parent's member name on top.
    node n = std::move(stack_.back());
    stack_.pop_back();
    if (n.k == kind::object) keys_.pop_back();
    add(std::move(n));
  }

  // A view, so the text must outlive the parser; the tree holds its own copies.
  std::string_view t_;
  size_t i_ = 0;
  std::vector<node> stack_;        // open containers
  std::vector<std::string> keys_;  // the current member name of each open object
  std::optional<node> root_;
  std::string err_;
};

}  // namespace

const char* kindName(kind k) {
  switch (k) {
    case kind::null:
      return "null";
    case kind::boolean:
      return "bool";
    case kind::number:
      return "number";
    case kind::string:
      return "string";
    case kind::array:
      return "array";
    case kind::object:
      return "object";
  }
  return "value";
}

parseResult parse(std::string_view text) { return parser(text).run(); }

}  // namespace vux::rawjson
