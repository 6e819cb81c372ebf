#pragma once

#include <memory>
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
};

// Parses exactly one JSON value with optional white space around it. Errors read
// "unexpected end of JSON input" for input that ends too early (empty included), and
// otherwise name the offending character and its offset.
struct parseResult {
  std::optional<node> value;
  std::string error;  // set when `value` is absent
};
parseResult parse(std::string_view text);

// The kind as a word for error texts: "null", "bool", "number", "string", "array",
// "object".
const char* kindName(kind k);

}  // namespace vux::rawjson
