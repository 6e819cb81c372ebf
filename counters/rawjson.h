#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A JSON tree that keeps what the nft listing decoder needs and a ready-made DOM loses:
// every object member in source order, duplicates included, and numbers as their raw
// text, so 64-bit counters are judged exactly rather than through a double.
namespace vux::rawjson {

enum class kind { null, boolean, number, string, array, object };

struct node {
  kind k = kind::null;
  bool b = false;
  std::string text;         // number: raw text as written; string: unescaped value
  std::vector<node> items;  // array
  std::vector<std::pair<std::string, node>> members;  // object, in source order

  node() = default;
  node(const node&) = delete;
  node& operator=(const node&) = delete;
  node(node&&) noexcept = default;
  node& operator=(node&& other) noexcept;
  // Releases nested values with a work list rather than recursion, so a deeply nested
  // listing cannot exhaust a thread's stack.
  ~node();
};

// The deepest nesting of arrays and objects accepted; one more level is an error.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses exactly one JSON value (RFC 8259) with optional white space around it, without
// recursion. Strings are unescaped; an escaped UTF-16 surrogate that is not part of a
// pair becomes U+FFFD; bytes that are not valid UTF-8 are kept as they are. Numbers of
// any size or exponent are valid and kept as their text. Errors read "unexpected end of
// JSON input" for input that ends too early (empty included), "exceeded max depth", and
// otherwise "invalid character 'c' <where>".
struct parseResult {
  std::optional<node> value;
  std::string error;  // set when `value` is absent
};
parseResult parse(std::string_view text);

// The kind as a word for error texts: "null", "bool", "number", "string", "array",
// "object".
const char* kindName(kind k);

}  // namespace vux::rawjson
