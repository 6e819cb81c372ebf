/*
 * Checks that parseTree() keeps order, repeats and number text, passes on the reader's errors, and
 * undoes quote().
 */
#include "json/tree.h"

#include <gtest/gtest.h>

namespace vux {
namespace {

TEST(JsonTree, KeepsMembersInOrderWithRepeatsAndNumbersAsText) {
  // The number is 2^64 + 1, too large for a 64-bit integer, so comparing its text shows that no
  // conversion took place.
  auto t = json::parseTree(R"({"a":[1,{"b":"x"}],"n":18446744073709551617,"a":null})");
  ASSERT_TRUE(t.ok()) << t.error();
  const json::Node& top = *t;
  ASSERT_EQ(top.members.size(), 3u);
  const json::Node& list = top.members[0].second;
  ASSERT_EQ(list.k, json::Kind::kArray);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].text, "1");
  EXPECT_EQ(json::member(list.items[1], "b")->text, "x");
  EXPECT_EQ(json::member(top, "n")->text, "18446744073709551617");
  EXPECT_EQ(json::member(top, "a")->k, json::Kind::kNull);  // the last one named so
  EXPECT_EQ(json::member(top, "missing"), nullptr);
}

TEST(JsonTree, ErrorsAreTheReadersOwn) {
  EXPECT_EQ(json::parseTree("").error(), "unexpected end of JSON input");
  EXPECT_FALSE(json::parseTree("[1,]").ok());
  // One bracket more than the cap: the depth error has to come before the end of input is noticed.
  EXPECT_EQ(json::parseTree(std::string(json::kMaxDepth + 1, '[')).error(), "exceeded max depth");
}

TEST(JsonQuote, ReadsBackToTheSameText) {
  // The explicit length 6 keeps the embedded NUL, which would otherwise end the string after
  // "nul".
  for (const std::string& s :
       {std::string(""), std::string("plain"), std::string("q\"b\\s/"),
        std::string("\n\r\t\x01\x1f"), std::string("caf\xc3\xa9"), std::string("nul\0in", 6)}) {
    auto t = json::parseTree(json::quote(s));
    ASSERT_TRUE(t.ok()) << json::quote(s) << ": " << t.error();
    EXPECT_EQ(t->text, s);
  }
}

}  // namespace
}  // namespace vux
