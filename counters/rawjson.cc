#include "counters/rawjson.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

namespace vux::rawjson {

namespace {

namespace json = boost::json;
using ec_t = json::error_code;

// Builds `node`s from the parser's events on an explicit stack, so deep nesting costs no
// recursion here.
struct builder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<node> stack;        // open containers
  std::vector<std::string> keys;  // pending member name per open object
  std::string part;               // pieces of a key, string or number split across events
  std::optional<node> root;

  void add(node&& n) {
    if (stack.empty()) {
      root = std::move(n);
    } else if (stack.back().k == kind::array) {
      stack.back().items.push_back(std::move(n));
    } else {
      stack.back().members.emplace_back(std::move(keys.back()), std::move(n));
    }
  }
  bool open(kind k) {
    node n;
    n.k = k;
    stack.push_back(std::move(n));
    if (k == kind::object) keys.emplace_back();
    return true;
  }
  bool close() {
    node n = std::move(stack.back());
    stack.pop_back();
    if (n.k == kind::object) keys.pop_back();
    add(std::move(n));
    return true;
  }
  bool scalar(kind k, std::string_view last) {
    node n;
    n.k = k;
    n.text = std::move(part);
    n.text.append(last);
    part.clear();
    add(std::move(n));
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return open(kind::object); }
  bool on_object_end(std::size_t, ec_t&) { return close(); }
  bool on_array_begin(ec_t&) { return open(kind::array); }
  bool on_array_end(std::size_t, ec_t&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, ec_t&) {
    keys.back() = std::move(part);
    keys.back().append(s.data(), s.size());
    part.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, ec_t&) {
    return scalar(kind::string, {s.data(), s.size()});
  }
  bool on_number_part(json::string_view s, ec_t&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, ec_t&) {
    return scalar(kind::number, {s.data(), s.size()});
  }
  bool on_uint64(std::uint64_t, json::string_view s, ec_t&) {
    return scalar(kind::number, {s.data(), s.size()});
  }
  bool on_double(double, json::string_view s, ec_t&) {
    return scalar(kind::number, {s.data(), s.size()});
  }
  bool on_bool(bool b, ec_t&) {
    node n;
    n.k = kind::boolean;
    n.b = b;
    add(std::move(n));
    return true;
  }
  bool on_null(ec_t&) {
    add(node{});
    return true;
  }
  bool on_comment_part(json::string_view, ec_t&) { return true; }
  bool on_comment(json::string_view, ec_t&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describeChar(std::string_view text, size_t at) {
  if (at >= text.size()) return "end of input";
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c < 0x7F && c != '\'') return fmt::format("character '{}'", char(c));
  return fmt::format("byte 0x{:02x}", c);
}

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

parseResult parse(std::string_view text) {
  json::parse_options opts;
  // Real listings nest a dozen levels; the bound only keeps a hostile input from growing
  // the stack without end.
  opts.max_depth = 10000;
  // nft prints comments byte for byte; an odd byte in one comment must not cost the rest.
  opts.allow_invalid_utf8 = true;
  json::basic_parser<builder> p(opts);
  ec_t ec;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == json::error::incomplete) return {std::nullopt, "unexpected end of JSON input"};
    return {std::nullopt, fmt::format("invalid {} at offset {}: {}", describeChar(text, used), used,
                                      ec.message())};
  }
  size_t rest = used;
  while (rest < text.size() && isJsonSpace(text[rest])) ++rest;
  if (rest < text.size()) {
    return {std::nullopt, fmt::format("invalid {} after top-level value at offset {}",
                                      describeChar(text, rest), rest)};
  }
  if (!p.handler().root) return {std::nullopt, "unexpected end of JSON input"};
  return {std::move(p.handler().root), {}};
}

}  // namespace vux::rawjson
