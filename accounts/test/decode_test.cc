/*
 * Feeds bodies to decodeAccounts and compares the resulting table or the exact error text.
 * Accepted and refused bodies stand in two lists of cases, while a null body has its own test
 * because it succeeds with a null pointer instead of a table. The remaining tests stress member
 * count, name length, nesting and memory. The memory test relies on Linux's /proc files and on
 * child processes, since peak memory is counted per process.
 */
#include "accounts/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

namespace vux {
namespace {

struct GoodCase {
  const char* name;
  std::string body;
  AccountTable want;
};

// The decoder moves on one byte after each byte that starts no valid sequence, so the two bytes E2
// 82 give two U+FFFD and the encoded surrogate ED A0 80 gives three. A proper escape pair is
// joined instead: d83d and de00 make 0x10000 + (0x3D << 10) + 0x200 = U+1F600, the bytes F0 9F 98
// 80.
TEST(DecodeAccounts, AcceptsObjectsOfStringsAndNulls) {
  const GoodCase cases[] = {
      {"plain", R"({"vm1":"acme","vm2":"globex"})", {{"vm1", "acme"}, {"vm2", "globex"}}},
      {"white space around", " \n\t{ \"a\" : \"b\" } \r\n", {{"a", "b"}}},
      {"empty object", "{}", {}},
      {"null member is an empty account", R"({"a":null,"b":""})", {{"a", ""}, {"b", ""}}},
      {"last duplicate wins", R"({"a":"1","b":"2","a":"3"})", {{"a", "3"}, {"b", "2"}}},
      {"empty name", R"({"":"x"})", {{"", "x"}}},
      {"escapes", R"({"a\"\\\/\n\t":"\u00e9\u20ac"})", {{"a\"\\/\n\t", "é€"}}},
      {"surrogate pair", R"({"a":"\ud83d\ude00"})", {{"a", "\xF0\x9F\x98\x80"}}},
      {"lone high surrogate", R"({"a":"x\ud800y"})", {{"a", "x\xEF\xBF\xBDy"}}},
      {"lone low surrogate in a name", R"({"\udc00":"v"})", {{"\xEF\xBF\xBD", "v"}}},
      {"high surrogate before a non-low escape",
       R"({"a":"\ud800\u0041"})",
       {{"a",
         "\xEF\xBF\xBD"
         "A"}}},
      {"invalid UTF-8 byte", "{\"a\":\"x\xFFy\"}", {{"a", "x\xEF\xBF\xBDy"}}},
      {"truncated UTF-8 sequence", "{\"a\":\"\xE2\x82\"}", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"encoded surrogate is invalid UTF-8",
       "{\"a\":\"\xED\xA0\x80\"}",
       {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"valid multibyte kept",
       "{\"caf\xC3\xA9\":\"\xF0\x9F\x98\x80\"}",
       {{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeAccounts(c.body);
    ASSERT_TRUE(got) << got.error();
    // Success alone does not rule out a null pointer, which stands for a null body; "{}" has to
    // give a real, empty table. The check also guards the double dereference below.
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ(**got, c.want);
  }
}

TEST(DecodeAccounts, NullBodyIsAnEmptyTable) {
  for (const char* body : {"null", " null\n"}) {
    auto got = decodeAccounts(body);
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, nullptr) << body;
  }
}

TEST(DecodeAccounts, ManyMembersAndDeepNamesHaveNoLimit) {
  std::string body = "{";
  for (int i = 0; i < 20000; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"a\"";
  // The last name is 1 MiB long (1 << 20 bytes) and brings the 20000 numbered members to 20001.
  body += ",\"" + std::string(1 << 20, 'n') + "\":\"long\"}";
  auto got = decodeAccounts(body);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)->size(), 20001u);
}

struct BadCase {
  const char* name;
  std::string body;
  std::string want;
};

// The builder only notes the first wrong kind while the reader goes on, so a kind error is
// expected just for bodies whose syntax holds to the end. Its last word comes from the depth:
// "table" for the top-level value, "name" for a member's value. In {"a":{"b":"c"}} the inner
// object is refused at depth 1, and the string inside it adds nothing.
TEST(DecodeAccounts, RejectsWholeBody) {
  const BadCase cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", "  \n", "unexpected end of JSON input"},
      {"truncated object", R"({"a":"b")", "unexpected end of JSON input"},
      {"truncated string", R"({"a":"b)", "unexpected end of JSON input"},
      {"truncated literal", "nul", "unexpected end of JSON input"},
      // A cut-off body is judged as cut off, whatever kind of value it had begun.
      {"truncated after a number member", R"({"a":1)", "unexpected end of JSON input"},
      {"truncated after a bool member", R"({"a":"x","b":true)", "unexpected end of JSON input"},
      {"truncated inside an array member", R"({"a":["x",)", "unexpected end of JSON input"},
      {"truncated after an object member", R"({"a":{"b":"c"})", "unexpected end of JSON input"},
      {"truncated top-level array", "[", "unexpected end of JSON input"},
      {"truncated top-level string", R"("ab\u00)", "unexpected end of JSON input"},
      {"truncated number in an array", "[1.", "unexpected end of JSON input"},
      {"number member, valid ones not kept", R"({"a":"x","b":1})",
       "cannot decode number as account name"},
      {"true member", R"({"a":true})", "cannot decode bool as account name"},
      {"object member", R"({"a":{"b":"c"}})", "cannot decode object as account name"},
      {"array member", R"({"a":["x"]})", "cannot decode array as account name"},
      {"top-level array", R"(["a"])", "cannot decode array as account table"},
      {"top-level string", R"("a")", "cannot decode string as account table"},
      {"top-level number", "42", "cannot decode number as account table"},
      {"top-level false", "false", "cannot decode bool as account table"},
      {"text after the value", R"({"a":"b"} x)", "invalid character 'x' after top-level value"},
      {"two values", "{}{}", "invalid character '{' after top-level value"},
      {"bad start", "x", "invalid character 'x' looking for beginning of value"},
      {"bad member value", R"({"a":x})", "invalid character 'x' looking for beginning of value"},
      {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"trailing comma", R"({"a":"b",})",
       "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"a" "b"})", "invalid character '\"' after object key"},
      {"missing comma", R"({"a":"b" "c":"d"})",
       "invalid character '\"' after object key:value pair"},
      {"control character in string", "{\"a\":\"x\ny\"}",
       "invalid character '\\n' in string literal"},
      {"bad escape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {"bad hex escape", R"({"a":"\u12x4"})",
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"bad literal", "nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"bad literal member", R"({"a":tru})",
       "invalid character '}' in literal true (expecting 'e')"},
      {"bad number", R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {"bad fraction", R"({"a":1.})", "invalid character '}' in numeric literal"},
      {"invalid byte outside strings", "\xFF",
       "invalid character '\\xff' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeAccounts(c.body);
    EXPECT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(DecodeAccounts, DeepNestingFailsWithoutExhaustingTheStack) {
  // Covers nesting that starts at the top level and inside a member.
  for (std::string open : {"[", "{\"a\":["}) {
    // A million arrays are opened and none is closed, so a reader that recursed would need a stack
    // frame for each. Which error comes back is left open; it only has to be there.
    std::string body = open + std::string(1000000, '[');
    auto got = decodeAccounts(body);
    EXPECT_FALSE(got);
    EXPECT_NE(got.error(), "");
  }
}

// Returns the number after `field` in this process's status file, or -1 if it is not found.
// `field` must include the colon, as words are split at white space: "VmRSS: 5120 kB" yields 5120.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long value = -1;
    if (key == field && in >> value) return value;
    // Drops the rest of a line that did not match, with `key` as scratch space, so the next word
    // read is a field name again.
    std::getline(in, key);
  }
  return -1;
}

// Bodies just under the size cap, of the shapes that cost a tree reader most, decode with
// little beside the body itself. Each runs in a process of its own, its peak measured
// from the moment the body is built.
TEST(DecodeAccounts, LargeBodiesDecodeInBoundedMemory) {
  // 60 MiB, below the 64 MiB of kMaxBody. The loops below stop at the first length that reaches
  // it, so a body may run over by part of one step.
  constexpr size_t kSize = size_t{60} << 20;
  const struct {
    const char* name;
    // A function rather than a ready string, so each body is built only in the child process that
    // measures it.
    std::function<std::string()> make;
    std::string wantError;
  } cases[] = {
      {"one array of zeros",
       [] {
         // Each further element takes two bytes, which makes about 31 million numbers.
         std::string s = R"({"a":[0)";
         while (s.size() < kSize) s += ",0";
         return s + "]}";
       },
       "cannot decode array as account name"},
      {"deep nesting, repeated",
       [] {
         // Each block closes all it opens, so the depth falls back between the roughly 3500
         // copies. The reader has to accept the 9000 levels, since the kind error expected here is
         // reported only for valid syntax.
         const std::string block = std::string(9000, '[') + std::string(9000, ']');
         std::string s = R"({"a":[)" + block;
         while (s.size() < kSize) s += "," + block;
         return s + "]}";
       },
       "cannot decode array as account name"},
      {"one huge name", [] { return "{\"" + std::string(kSize, 'n') + "\":\"x\"}"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs in the child that EXPECT_EXIT starts and ends it with _Exit, the verdict being its exit
    // code.
    auto decodeAndMeasure = [&] {
      const std::string body = c.make();
      // Writing 5 resets the peak resident size (VmHWM) to the current one. The temporary stream
      // is closed at the end of this statement, so the reset is done before the next reading.
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
      // Taken with the body already in memory, so the difference below leaves the body out.
      const long before = statusKiB("VmRSS:");
      auto got = decodeAccounts(body);
      // For the huge name the limit is 61440 + 8192 = 69632 KiB: room for the copy kept in the
      // table, but not for a second one.
      const long beside = statusKiB("VmHWM:") - before;
      fprintf(stderr, "%ld KiB beside a body of %zu KiB\n", beside, body.size() >> 10);
      // At most the body's size again (the huge name is kept in the table).
      std::_Exit(got.error() == c.wantError && beside < long(body.size() >> 10) + 8192 ? 0 : 1);
    };
    // The empty pattern matches any stderr output, so the printed figures do not affect the
    // result.
    EXPECT_EXIT(decodeAndMeasure(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vux
