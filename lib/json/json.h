#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/result.h"

// The one JSON reader of the program: a single pass over the text that hands each value
// to a handler as it is met, without building a tree, and without recursion, so memory
// stays at the handler's own result plus one string's worth whatever the shape of the
// input (deep nesting, millions of tiny values, huge strings), and time grows linearly.
namespace vux::json {

// The deepest nesting of arrays and objects accepted; one more level is an error.
inline constexpr std::size_t kMaxDepth = 10000;

// What a handler is told, in document order. Strings (keys included) arrive unescaped:
// an escaped UTF-16 surrogate outside a pair becomes U+FFFD, and bytes that are not
// valid UTF-8 are passed on as they are. Numbers arrive as their text. A view handed to
// `key` stays valid until the next `key` call; every other view only during the call.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void beginObject() = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void number(std::string_view text) = 0;
  virtual void boolean(bool value) = 0;
  virtual void null() = 0;
};

// Reads exactly one JSON value (RFC 8259) with optional white space around it, telling
// `h` about each part, and returns the syntax error when the whole input is not valid. The input is
// always read to its end or its first syntax fault, so a caller that has seen enough can still
// learn whether the text was well-formed. Errors read "unexpected end of JSON input" for input that
// ends too early (empty included), "exceeded max depth", and otherwise "invalid character 'c'
// <where>".
Result<void> read(std::string_view text, Handler& h);

// The kind of a JSON value as a word for error texts.
enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
const char* kindName(Kind k);

}  // namespace vux::json
