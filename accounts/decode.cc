#include "accounts/decode.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>

namespace vux {
namespace {

namespace json = boost::json;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of four hex digits at `s[i]`, or -1.
long hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    if (!isHex(s[k])) return -1;
    char c = s[k];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The length of the valid UTF-8 sequence starting at `s[i]` (a byte >= 0x80), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> unsigned { return k < s.size() ? (unsigned char)s[k] : 0; };
  unsigned b0 = byte(i);
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class lexState { outside, inString, afterBackslash, inUnicodeEscape };

// Where position `end` of `s` lies with respect to string literals.
lexState lexStateAt(std::string_view s, size_t end) {
  lexState state = lexState::outside;
  int hexLeft = 0;
  for (size_t i = 0; i < end && i < s.size(); ++i) {
    char c = s[i];
    switch (state) {
      case lexState::outside:
        if (c == '"') state = lexState::inString;
        break;
      case lexState::inString:
        if (c == '"') state = lexState::outside;
        if (c == '\\') state = lexState::afterBackslash;
        break;
      case lexState::afterBackslash:
        if (c == 'u') {
          state = lexState::inUnicodeEscape;
          hexLeft = 4;
        } else {
          state = lexState::inString;
        }
        break;
      case lexState::inUnicodeEscape:
        if (--hexLeft == 0) state = lexState::inString;
        break;
    }
  }
  return state;
}

// Go-like quoting of the offending character: 'x', '\n', '\x01', or the UTF-8 character.
std::string quoteChar(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == '\'') return "'\\''";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", char(c));
  size_t n = utf8Length(s, i);
  if (n == 0) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", s.substr(i, n));
}

enum class lastEvent { none, key, value };

// Builds the table from parser events; fails at the first value of a wrong kind, so
// nesting never goes deeper than the one object and the parser's recursion stays flat.
struct tableHandler {
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  int depth = 0;
  lastEvent last = lastEvent::none;
  bool topIsNull = false;
  std::string key, text;
  std::shared_ptr<accountTable> table = std::make_shared<accountTable>();
  std::string kindError;

  bool wrongKind(const char* kind, json::error_code& ec) {
    kindError = depth == 0 ? fmt::format("cannot decode {} as account table", kind)
                           : fmt::format("cannot decode {} as account name", kind);
    ec = json::error::exception;
    return false;
  }
  bool put(std::string account) {
    (*table)[std::move(key)] = std::move(account);
    key.clear();
    last = lastEvent::value;
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    if (depth > 0) return wrongKind("object", ec);
    depth = 1;
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    depth = 0;
    last = lastEvent::value;
    return true;
  }
  bool on_array_begin(json::error_code& ec) { return wrongKind("array", ec); }
  bool on_array_end(size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    key.append(s.data(), s.size());
    last = lastEvent::key;
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code& ec) {
    if (depth == 0) return wrongKind("string", ec);
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code& ec) {
    if (depth == 0) return wrongKind("string", ec);
    text.append(s.data(), s.size());
    std::string account;
    account.swap(text);
    return put(std::move(account));
  }
  bool on_number_part(json::string_view, json::error_code& ec) { return wrongKind("number", ec); }
  bool on_int64(int64_t, json::string_view, json::error_code& ec) {
    return wrongKind("number", ec);
  }
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) {
    return wrongKind("number", ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return wrongKind("number", ec);
  }
  bool on_bool(bool, json::error_code& ec) { return wrongKind("bool", ec); }
  bool on_null(json::error_code&) {
    if (depth == 0) {
      topIsNull = true;
      last = lastEvent::value;
      return true;
    }
    return put(std::string());
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The literal that the letter at `pos` begins, if any.
std::string_view literalAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {};
  switch (s[pos]) {
    case 'n':
      return "null";
    case 't':
      return "true";
    case 'f':
      return "false";
  }
  return {};
}

bool endsWithLiteral(std::string_view s) {
  return s.ends_with("null") || s.ends_with("true") || s.ends_with("false");
}

// What the parser was looking for when it met an unexpected character at `pos`.
std::string syntaxContext(std::string_view s, size_t pos, const tableHandler& h) {
  switch (lexStateAt(s, pos)) {
    case lexState::inString:
      return "in string literal";
    case lexState::afterBackslash:
      return "in string escape code";
    case lexState::inUnicodeEscape:
      return "in \\u hexadecimal character escape";
    case lexState::outside:
      break;
  }
  size_t q = pos;
  while (q > 0 && isSpace(s[q - 1])) --q;
  if (q == 0) return "looking for beginning of value";
  char prev = s[q - 1];
  if (prev == ':' || prev == '[') return "looking for beginning of value";
  if (prev == '{' || prev == ',') return "looking for beginning of object key string";
  bool literalChar = prev >= 'a' && prev <= 'z';
  if (literalChar && !endsWithLiteral(s.substr(0, q))) return "in literal";
  bool numberChar = (prev >= '0' && prev <= '9') || prev == '.' || prev == '-' || prev == '+' ||
                    prev == 'e' || prev == 'E';
  if (numberChar && !literalChar) return "in numeric literal";
  if (h.depth == 0) return "after top-level value";
  if (h.last == lastEvent::key) return "after object key";
  return "after object key:value pair";
}

// How a whole text reads as JSON, checked without recursion and without building
// anything, so that a body cut off after a value of the wrong kind is still reported as
// cut off.
enum class shape { complete, truncated, invalid };

shape scanString(std::string_view s, size_t& i) {
  for (++i;;) {
    if (i >= s.size()) return shape::truncated;
    unsigned char c = s[i];
    if (c < 0x20) return shape::invalid;
    if (c == '"') {
      ++i;
      return shape::complete;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= s.size()) return shape::truncated;
    if (s[i] == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i >= s.size()) return shape::truncated;
        if (!isHex(s[i])) return shape::invalid;
      }
      ++i;
    } else if (std::string_view("\"\\/bfnrt").find(s[i]) != std::string_view::npos) {
      ++i;
    } else {
      return shape::invalid;
    }
  }
}

shape scanNumber(std::string_view s, size_t& i) {
  auto digits = [&]() -> shape {
    if (i >= s.size()) return shape::truncated;
    if (!isDigit(s[i])) return shape::invalid;
    while (i < s.size() && isDigit(s[i])) ++i;
    return shape::complete;
  };
  if (s[i] == '-') ++i;
  if (i >= s.size()) return shape::truncated;
  if (s[i] == '0') {
    ++i;
  } else if (shape r = digits(); r != shape::complete) {
    return r;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (shape r = digits(); r != shape::complete) return r;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (shape r = digits(); r != shape::complete) return r;
  }
  return shape::complete;
}

shape scanJson(std::string_view s) {
  enum { value, valueOrClose, afterValue, key, keyOrClose, colon } at = value;
  std::string open;  // the unclosed containers, '{' or '['
  for (size_t i = 0;;) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) {
      return at == afterValue && open.empty() ? shape::complete : shape::truncated;
    }
    char c = s[i];
    switch (at) {
      case valueOrClose:
        if (c == ']') {
          open.pop_back();
          ++i;
          at = afterValue;
          break;
        }
        [[fallthrough]];
      case value:
        if (c == '{' || c == '[') {
          open.push_back(c);
          ++i;
          at = c == '{' ? keyOrClose : valueOrClose;
          break;
        }
        if (c == '"') {
          if (shape r = scanString(s, i); r != shape::complete) return r;
        } else if (c == '-' || isDigit(c)) {
          if (shape r = scanNumber(s, i); r != shape::complete) return r;
        } else if (std::string_view literal = literalAt(s, i); !literal.empty()) {
          for (char want : literal) {
            if (i >= s.size()) return shape::truncated;
            if (s[i++] != want) return shape::invalid;
          }
        } else {
          return shape::invalid;
        }
        at = afterValue;
        break;
      case afterValue:
        if (open.empty()) return shape::invalid;
        if (c == ',') {
          at = open.back() == '{' ? key : value;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          open.pop_back();
        } else {
          return shape::invalid;
        }
        ++i;
        break;
      case keyOrClose:
        if (c == '}') {
          open.pop_back();
          ++i;
          at = afterValue;
          break;
        }
        [[fallthrough]];
      case key:
        if (c != '"') return shape::invalid;
        if (shape r = scanString(s, i); r != shape::complete) return r;
        at = colon;
        break;
      case colon:
        if (c != ':') return shape::invalid;
        ++i;
        at = value;
        break;
    }
  }
}

}  // namespace

std::string sanitizeJsonStrings(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(char(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == 'u' && hex4(s, i + 2) >= 0) {
      long v = hex4(s, i + 2);
      bool high = v >= 0xD800 && v <= 0xDBFF, low = v >= 0xDC00 && v <= 0xDFFF;
      if (high && s.substr(i + 6, 2) == "\\u" && hex4(s, i + 8) >= 0xDC00 &&
          hex4(s, i + 8) <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (high || low) {
        out.append("\\ufffd");
        i += 6;
      } else {
        out.append(s.substr(i, 6));
        i += 6;
      }
    } else if (c == '\\') {
      // Any other escape, valid or not, is the parser's to judge; keep the pair together
      // so an escaped quote does not end the string here.
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c < 0x80) {
      out.push_back(char(c));
      ++i;
    } else if (size_t n = utf8Length(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

decodedAccounts decodeAccounts(std::string_view body) {
  std::string text = sanitizeJsonStrings(body);
  json::parse_options options;
  options.max_depth = std::numeric_limits<size_t>::max();
  json::basic_parser<tableHandler> parser(options);
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  const tableHandler& h = parser.handler();
  if (!h.kindError.empty()) {
    // The parser stopped at the value of the wrong kind; a body cut off later on is
    // reported as cut off all the same.
    if (scanJson(text) == shape::truncated) return {nullptr, "unexpected end of JSON input"};
    return {nullptr, h.kindError};
  }
  if (ec == json::error::incomplete || (ec && used >= text.size())) {
    return {nullptr, "unexpected end of JSON input"};
  }
  if (ec == json::error::extra_data) {
    size_t pos = used;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    if (pos >= text.size()) return {nullptr, "unexpected end of JSON input"};
    return {nullptr,
            fmt::format("invalid character {} after top-level value", quoteChar(text, pos))};
  }
  if (ec) {
    // The parser points at the start of a literal or number it could not finish; name
    // the first character that broke it.
    size_t pos = used;
    if (std::string_view literal = literalAt(text, pos); !literal.empty()) {
      size_t k = 0;
      while (pos + k < text.size() && k < literal.size() && text[pos + k] == literal[k]) ++k;
      if (pos + k >= text.size()) return {nullptr, "unexpected end of JSON input"};
      return {nullptr, fmt::format("invalid character {} in literal {} (expecting '{}')",
                                   quoteChar(text, pos + k), literal, literal[k])};
    }
    if (text[pos] == '-' || (text[pos] >= '0' && text[pos] <= '9')) {
      size_t k = pos + 1;
      while (k < text.size() && (isDigit(text[k]) || text[k] == '.' || text[k] == 'e' ||
                                 text[k] == 'E' || text[k] == '+' || text[k] == '-')) {
        ++k;
      }
      if (k >= text.size()) return {nullptr, "unexpected end of JSON input"};
      return {nullptr, fmt::format("invalid character {} in numeric literal", quoteChar(text, k))};
    }
    return {nullptr, fmt::format("invalid character {} {}", quoteChar(text, pos),
                                 syntaxContext(text, pos, h))};
  }
  for (size_t pos = used; pos < text.size(); ++pos) {
    if (!isSpace(text[pos])) {
      return {nullptr,
              fmt::format("invalid character {} after top-level value", quoteChar(text, pos))};
    }
  }
  if (h.topIsNull) return {nullptr, ""};
  return {h.table, ""};
}

}  // namespace vux
