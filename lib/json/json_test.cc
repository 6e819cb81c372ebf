/*
 * Checks the JSON reader from outside, through the events it hands to a handler and the error text
 * it returns. A recording handler turns the events into a flat list of words, so order, nesting
 * and unescaped text are compared at once. Tables cover valid input and syntax faults, and a last
 * test covers the nesting limit.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vux {
namespace {

// Writes every event down, one word each, to compare with what the text holds.
class Recorder : public json::Handler {
 public:
  std::vector<std::string> got;
  void beginObject() override { got.push_back("{"); }
  void endObject() override { got.push_back("}"); }
  void beginArray() override { got.push_back("["); }
  void endArray() override { got.push_back("]"); }
  // The view is copied because it may point into a buffer that the next key overwrites. The
  // prefixes keep a key, a string and a number with the same text apart, and the string "null"
  // from the literal.
  void key(std::string_view name) override { got.push_back("k:" + std::string(name)); }
  void string(std::string_view value) override { got.push_back("s:" + std::string(value)); }
  void number(std::string_view text) override { got.push_back("n:" + std::string(text)); }
  void boolean(bool value) override { got.push_back(value ? "true" : "false"); }
  void null() override { got.push_back("null"); }
};

using Words = std::vector<std::string>;

TEST(JsonRead, HandsOnEachPartInOrder) {
  const struct {
    const char* name;
    std::string text;
    Words want;
  } cases[] = {
      {"scalars",
       " [1, -0.5e+3, true, false, null, \"x\"] ",
       {"[", "n:1", "n:-0.5e+3", "true", "false", "null", "s:x", "]"}},
      {"members in source order, repeats kept",
       R"({"b":{},"a":[],"b":2})",
       {"{", "k:b", "{", "}", "k:a", "[", "]", "k:b", "n:2", "}"}},
      {"escapes resolved in keys and values",
       R"({"a\"\\\/\n":"\u00e9\ud83d\ude00\t"})",
       {"{", "k:a\"\\/\n", "s:\u00e9\U0001F600\t", "}"}},
      {"surrogates outside a pair",
       R"(["\ud800x", "\udc00", "\ud800\u0041"])",
       {"[", "s:\uFFFDx", "s:\uFFFD", "s:\uFFFDA", "]"}},
      {"bytes that are not UTF-8 passed on", "[\"a\xff\"]", {"[", "s:a\xff", "]"}},
      {"huge number kept as text",
       "123456789012345678901234567890",
       {"n:123456789012345678901234567890"}},
      {"top-level null", "null", {"null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto done = json::read(c.text, r);
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(r.got, c.want);
  }
}

// The position decides the wording: a fault at the end of the text gives the end-of-input message,
// whatever was being read. In "[1.e]" the reader wants a digit after the point, so it names the e.
TEST(JsonRead, SyntaxErrorsNameTheCharacterAndWhere) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("\ud800)", "unexpected end of JSON input"},
      {"tr", "unexpected end of JSON input"},
      {"[1.", "unexpected end of JSON input"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1 "b")", "invalid character '\"' after object key:value pair"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {"{1:1}", "invalid character '1' looking for beginning of object key string"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {R"(["\x"])", "invalid character 'x' in string escape code"},
      {R"(["\u12G4"])", "invalid character 'G' in \\u hexadecimal character escape"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.e]", "invalid character 'e' in numeric literal"},
      {"[1e+]", "invalid character ']' in numeric literal"},
      {"\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto done = json::read(c.text, r);
    EXPECT_FALSE(done.ok()) << c.text;
    // Only the error is compared, since events before the fault have already reached the recorder:
    // "[1 2]" delivers the array start and the 1 before failing.
    EXPECT_EQ(done.error(), c.want) << c.text;
  }
}

TEST(JsonRead, DepthIsCappedWithoutRecursion) {
  // The brackets balance, so depth is the only possible fault. With 10001 of them, the last
  // opening bracket finds 10000 containers open and is refused before its event is sent. The
  // million-deep text stops at the same point.
  for (size_t depth : {json::kMaxDepth, json::kMaxDepth + 1, size_t{1000000}}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    Recorder r;
    auto done = json::read(text, r);
    EXPECT_EQ(done.ok(), depth <= json::kMaxDepth) << depth;
    EXPECT_EQ(done.error(), done ? "" : "exceeded max depth") << depth;
  }
}

}  // namespace
}  // namespace vux
