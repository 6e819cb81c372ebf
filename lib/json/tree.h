#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "text/result.h"

// A small JSON tree on top of the one reader, for documents whose whole shape a tool
// wants at hand (a chain listing of a few thousand rules). The daemon's own decoders
// read events instead, so that what they hold stays bounded by what they keep.
namespace vux::json {

struct Node {
  Kind k = Kind::kNull;
  bool b = false;
  std::string text;         // number: raw text as written; string: unescaped value
  std::vector<Node> items;  // array
  std::vector<std::pair<std::string, Node>> members;  // object, in source order

  // Declared, not implied: clang otherwise needs node complete to default the members.
  Node() = default;
};

// Parses `text` with read() into a tree; the depth cap and error texts are read()'s.
Result<Node> parseTree(std::string_view text);

// The last member of `object` named exactly `name`, or null.
const Node* member(const Node& object, std::string_view name);

// `s` as a JSON string literal, quotes included; control characters, '"' and '\\' are
// escaped. `s` should be valid UTF-8: other bytes pass through as they are.
std::string quote(std::string_view s);

}  // namespace vux::json
