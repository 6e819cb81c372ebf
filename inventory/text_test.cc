/*
 * Checks the inventory text parsers with tables of input and expected result, one table per test.
 * The lower layer comes first: cutting output into lines under a length limit, then trimming and
 * splitting on Unicode white space. The domain list and interface table parsers follow, and their
 * cases repeat the same limits and white space, so a change to the line or space rules can show up
 * in several tests at once.
 */
#include "inventory/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/discovery.h"

namespace vux {
namespace {

using Lines = std::vector<std::string_view>;
using Names = std::vector<std::string>;

TEST(SplitLinesTest, FollowsTheLineRules) {
  // Declared ahead of the table because the expected lines are string_views: those for the longest
  // lines point into these strings, which must outlive the cases.
  const std::string max(text::kMaxLine, 'x');
  const std::string over(text::kMaxLine + 1, 'y');
  // The limit counts the CR although it is then dropped. One byte under the limit plus CR is
  // exactly kMaxLine and is read; a full kMaxLine plus CR is one byte over and ends reading, so
  // the "b" after it is lost.
  const std::string maxWithCr(text::kMaxLine - 1, 'z');
  struct Case {
    std::string name, in;
    Lines want;
  } cases[] = {
      {"empty output", "", {}},
      {"one empty line", "\n", {""}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"final line feed makes no extra line", "a\nb\n", {"a", "b"}},
      {"inner empty lines kept", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"one CR before LF dropped", "a\r\nb\r\r\n", {"a", "b\r"}},
      {"lone CR does not end a line", "a\rb\n", {"a\rb"}},
      {"CR at the very end kept", "a\r", {"a\r"}},
      {"longest line read", "a\n" + max + "\nb", {"a", max, "b"}},
      {"longest line at the end", "a\n" + max, {"a", max}},
      {"longest line counts its CR", maxWithCr + "\r\nb", {maxWithCr, "b"}},
      {"too long line ends reading", "a\n" + over + "\nb\n", {"a"}},
      {"too long last line", "a\n" + over, {"a"}},
      {"too long with CR", "a\n" + max + "\r\nb", {"a"}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::splitLines(c.in), c.want);
  }
}

// Literals are broken after a hex escape because the escape takes every hex digit that follows:
// "\x85a" would be read as one oversized escape, not as byte 85 and the letter a.
TEST(WhiteSpaceTest, TrimsAndSplitsOnUnicodeWhiteSpace) {
  struct Case {
    std::string name, in, trimmed;
    Lines fields;
  } cases[] = {
      {"ascii set", " \t\v\f\r\na b\t\n", "a b", {"a", "b"}},
      {"nothing to trim", "web01", "web01", {"web01"}},
      {"only space", " \t \xC2\xA0", "", {}},
      {"NEL and NBSP",
       "\xC2\x85"
       "a\xC2\xA0"
       "b\xC2\x85",
       "a\xC2\xA0"
       "b",
       {"a", "b"}},
      {"ogham space",
       "\xE1\x9A\x80"
       "a\xE1\x9A\x80",
       "a",
       {"a"}},
      {"U+2000 and U+200A",
       "\xE2\x80\x80"
       "a\xE2\x80\x8A"
       "b",
       "a\xE2\x80\x8A"
       "b",
       {"a", "b"}},
      {"U+2028 U+2029 U+202F",
       "\xE2\x80\xA8"
       "a\xE2\x80\xA9"
       "b\xE2\x80\xAF",
       "a\xE2\x80\xA9"
       "b",
       {"a", "b"}},
      {"U+205F and U+3000",
       "\xE2\x81\x9F"
       "a\xE3\x80\x80",
       "a",
       {"a"}},
      // Neighbours of the set are not white space.
      {"U+200B zero width",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a",
       {"\xE2\x80\x8B"
        "a"}},
      {"U+0084 and U+00A1",
       "\xC2\x84"
       "a\xC2\xA1",
       "\xC2\x84"
       "a\xC2\xA1",
       {"\xC2\x84"
        "a\xC2\xA1"}},
      {"U+FEFF byte order mark",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a",
       {"\xEF\xBB\xBF"
        "a"}},
      // Invalid UTF-8 is not white space: a lone continuation byte, a truncated
      // sequence, an overlong space.
      {"lone A0 byte",
       "\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0",
       {"\xA0"
        "a\xA0"}},
      {"truncated U+3000", "a \xE3\x80", "a \xE3\x80", {"a", "\xE3\x80"}},
      {"overlong space",
       "\xC0\xA0"
       "a",
       "\xC0\xA0"
       "a",
       {"\xC0\xA0"
        "a"}},
      {"invalid byte before space", "a\xE2 b", "a\xE2 b", {"a\xE2", "b"}},
      {"non-space multibyte kept", " caf\xC3\xA9 ", "caf\xC3\xA9", {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trimSpace(c.in), c.trimmed);
    // The same input separates the two functions: "a", NBSP, "b" stays whole when trimmed, as the
    // space is inside, but gives two fields. Input of white space alone gives no fields, not one
    // empty field.
    EXPECT_EQ(text::fields(c.in), c.fields);
  }
}

TEST(ParseDomainListTest, TrimsNamesAndSkipsEmptyLines) {
  // An overlong name is neither cut nor skipped: "a" before it is kept, and "b" after it is
  // missing from the result.
  const std::string over(text::kMaxLine + 1, 'v');
  struct Case {
    std::string name, in;
    Names want;
  } cases[] = {
      {"only an empty line", "\n", {}},
      {"real listing", "web 1\n--inactive\n\n", {"web 1", "--inactive"}},
      {"surrounding space removed, inner kept", " \tmy  vm\t \r\n", {"my  vm"}},
      {"unicode space trimmed", "\xE3\x80\x80vm\xC2\xA0\n", {"vm"}},
      {"too long name ends the listing", "a\n" + over + "\nb\n", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDomainList(c.in), c.want);
  }
}

TEST(ParseInterfaceTableTest, KeepsRowsWhoseFirstFieldStartsWithTap) {
  const std::string head =
      " Interface   Type       Source   Model   MAC\n"
      "-------------------------------------------------------\n";
  // A row of t's would fail the prefix test anyway; the missing tap2 after it is what proves that
  // reading stopped.
  const std::string over(text::kMaxLine + 1, 't');
  struct Case {
    std::string name, in;
    Names want;
  } cases[] = {
      {"real table",
       head + " tap0a  ethernet - - 52:54:00:f3:d1:26\n vnet0 bridge br0 virtio x\n"
              " tap0b  ethernet - - 52:54:00:05:8c:d0\n\n",
       {"tap0a", "tap0b"}},
      {"two heading lines skipped whatever they hold", "tap1\ntap2\ntap3\n", {"tap3"}},
      {"empty first line shifts the rule to line 3", "\n" + head + " tap9 x\n", {"tap9"}},
      {"prefix test is byte-wise and case-sensitive",
       head + "tap\nta\nTAP1\nTap2\nxtap\n\xE2\x80\x80tap5 y\n",
       {"tap", "tap5"}},
      {"rows without fields skipped", head + "   \n\t\n", {}},
      {"only the first field counts", head + "eth0 tap1\n", {}},
      {"too long row ends the table", head + "tap1\n" + over + "\ntap2\n", {"tap1"}},
      {"CRLF rows", head + "tap1 x\r\ntap2\r\n", {"tap1", "tap2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseInterfaceTable(c.in), c.want);
  }
}

}  // namespace
}  // namespace vux
