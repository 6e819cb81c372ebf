#include "text/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/path.h"
#include "text/result.h"
#include "text/shared_text.h"
#include "text/utf8.h"

namespace vux {
namespace {

using Lines = std::vector<std::string_view>;
using Names = std::vector<std::string>;

TEST(SplitLinesTest, FollowsTheLineRules) {
  const std::string max(text::kMaxLine, 'x');
  const std::string over(text::kMaxLine + 1, 'y');
  const std::string maxWithCr(text::kMaxLine - 1, 'z');
  struct Case {
    std::string name, in;
    Lines want;
    std::vector<size_t> tooLong = {};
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
      {"too long line skipped, later lines read", "a\n" + over + "\nb\n", {"a", "", "b"}, {65536}},
      {"too long last line", "a\n" + over, {"a", ""}, {65536}},
      {"too long with CR", "a\n" + max + "\r\nb", {"a", "", "b"}, {65536}},
      {"two too long lines", over + "\n" + over + "x\nc", {"", "", "c"}, {65536, 65537}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> tooLong;
    EXPECT_EQ(text::splitLines(c.in, &tooLong), c.want);
    EXPECT_EQ(tooLong, c.tooLong);
    EXPECT_EQ(text::splitLines(c.in), c.want);
  }
}

// The kernel's text: cut at line feeds only, however long a line, every CR kept; its
// fields split at ASCII white space only.
TEST(SplitLineFeedsTest, KernelTextRules) {
  const std::string intr = "intr " + std::string(text::kMaxLine, '1');
  struct Case {
    std::string name, in;
    Lines want;
  } cases[] = {
      {"empty text", "", {}},
      {"one empty line", "\n", {""}},
      {"no final line feed", "a\nb", {"a", "b"}},
      {"final line feed makes no extra line", "a\nb\n", {"a", "b"}},
      {"inner empty lines kept", "a\n\nb\n\n", {"a", "", "b", ""}},
      {"every CR kept", "a\r\nb\r", {"a\r", "b\r"}},
      {"no line too long", intr + "\nbtime 1\n", {intr, "btime 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::splitLineFeeds(c.in), c.want) << c.name;

  EXPECT_EQ(text::asciiFields(" \t1 2\v\f3\r\n"), (Lines{"1", "2", "3"}));
  EXPECT_EQ(text::asciiFields("1\u00a02\u30003"), (Lines{"1\u00a02\u30003"}));
  EXPECT_EQ(text::asciiFields(" \n"), Lines{});
}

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
    EXPECT_EQ(text::fields(c.in), c.fields);
  }
}

TEST(WhiteSpaceTest, TrimLeavesInvalidAndNonWhiteSpaceBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"42\n", "42"},
      {" \t\v\f\r\n42 \n", "42"},
      {"\u00a042\u3000", "42"},
      {"\u0085\u2000\u200a42\u2028\u2029\u202f\u205f\u1680", "42"},
      {"\u200b42", "\u200b42"},  // ZERO WIDTH SPACE is not White_Space
      {"\xa0"
       "42",
       "\xa0"
       "42"},                // a lone 0xA0 byte is not UTF-8, so not white space
      {"42\xc2", "42\xc2"},  // truncated sequence at the end
      {"4 2", "4 2"},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << c.in;
}

// Only the bytes named go, from both ends; a byte of the set inside stays, and other white
// space at the ends stays too.
TEST(WhiteSpaceTest, TrimBytesTakesOnlyTheNamedBytesFromTheEnds) {
  struct Case {
    std::string in, set, want;
  };
  const Case cases[] = {
      {"  q=0.5 ", " ", "q=0.5"},
      {"\tq=0.5", " ", "\tq=0.5"},
      {" a b ", " ", "a b"},
      {"   ", " ", ""},
      {"", " ", ""},
      {"\t value \r\n", " \t\r\n", "value"},
      {"\xc2\xa0x\xc2\xa0", " ", "\xc2\xa0x\xc2\xa0"},
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimBytes(c.in, c.set), c.want) << c.in;
}

TEST(GoQuoteTest, EscapesAsGoPercentQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\x01\""},
      {"\a\b\f\r\t\v\x7f", "\"\\a\\b\\f\\r\\t\\v\\x7f\""},
      {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\""},  // printable UTF-8 stays
      {"\xff\xc3", "\"\\xff\\xc3\""},                // bytes that are not UTF-8
      {"\u00a0\u200b", "\"\\u00a0\\u200b\""},        // unprintable characters
      {"\U000f0000", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::goQuote(c.in), c.want) << c.in;
}

TEST(EscapeControlsTest, NoLineCanBeForged) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain vm-1", "plain vm-1"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\n2026/01/01 00:00:00 forged", "x\\n2026/01/01 00:00:00 forged"},
      {"\x1b[31mred\x7f\x01", "\\x1b[31mred\\x7f\\x01"},  // terminal escapes, DEL
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},                                              // a C1 control (CSI)
      {"caf\u00e9 \u65e5\U0001F600", "caf\u00e9 \u65e5\U0001F600"},  // valid UTF-8 stays
      {"tap\xff-0\xe2\x82", "tap\\xff-0\\xe2\\x82"},                 // bytes that are not UTF-8
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.want) << c.in;
}

// Only bytes that are not UTF-8 change, each on its own: controls, quotes and backslashes
// stay.
TEST(EscapeInvalidUtf8Test, OnlyBadBytesChange) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"vm-\u00e9\u20ac\U0001F600", "vm-\u00e9\u20ac\U0001F600"},
      {"a\n\x01\"\\z", "a\n\x01\"\\z"},
      {"a\xffz", "a\\xffz"},
      {"\xe2\x82", "\\xe2\\x82"},           // cut off
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\\xff", "\\xff"},                   // text that reads like an escape stays
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeInvalidUtf8(c.in), c.want) << c.in;
}

TEST(Utf8Test, ValidityFollowsTheEncodingRules) {
  EXPECT_TRUE(text::validUtf8("plain \u00e9\u65e5\U0001f600"));
  for (std::string bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80", "\x80"})
    EXPECT_FALSE(text::validUtf8(bad)) << bad;
}

// Messages write system errors lower case; file reads keep the C library's own text.
TEST(Utf8Test, AppendRuneReadsBackAtEveryLengthBoundary) {
  for (char32_t r :
       {U'\0', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff', U'\x10000', U'\x10ffff'}) {
    std::string s;
    text::appendRune(s, r);
    char32_t back = 0;
    EXPECT_EQ(text::decodeRune(s, 0, back), s.size()) << static_cast<uint32_t>(r);
    EXPECT_EQ(back, r);
  }
}

TEST(ErrnoText, LowerCaseFirstLetterOnly) {
  EXPECT_EQ(text::systemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(text::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(text::errnoText(EACCES), "permission denied");
  EXPECT_EQ(text::errnoText(EIO), "input/output error");
  EXPECT_EQ(text::errnoText(99999), "unknown error 99999");
}

// Every separator cuts, so empty pieces (leading, doubled, trailing) stay in place.
TEST(SplitOn, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(text::splitOn("", '/'), Pieces{""});
  EXPECT_EQ(text::splitOn("a", '/'), Pieces{"a"});
  EXPECT_EQ(text::splitOn("/a//b/", '/'), (Pieces{"", "a", "", "b", ""}));
}

TEST(CleanPath, GoSemantics) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"/sys//class///net/", "/sys/class/net"},
      {"/sys/./class/net/.", "/sys/class/net"},
      {"/sys/class/net/../../x", "/sys/x"},
      {"/../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"a/../..", ".."},
      {"../a/./b", "../a/b"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::cleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, LeavesOutEmptyPiecesAndCleans) {
  EXPECT_EQ(text::joinPath({"/sys/class/net", "tap1", "statistics", "rx_bytes"}),
            "/sys/class/net/tap1/statistics/rx_bytes");
  EXPECT_EQ(text::joinPath({"/sys/class/net/", "", "statistics", "rx_bytes"}),
            "/sys/class/net/statistics/rx_bytes");
  EXPECT_EQ(text::joinPath({"", ""}), "");
  EXPECT_EQ(text::joinPath({"root", "../x"}), "x");
}

TEST(ValidInterfaceName, FollowsTheKernel) {
  const std::string good[] = {"tap1a2b-0", "a", "tapa.b_x-007", "123456789012345", "tapé-0", "..."};
  const std::string bad[] = {"",        ".",
                             "..",      "1234567890123456",
                             "tap/0",   "tap:0",
                             "tap 0",   "tap\t0",
                             "tap\n",   "tap\r",
                             "\x0btap", "tap\x0c",
                             "tap\xa0", std::string("tap\0x", 5)};
  for (const auto& n : good) EXPECT_TRUE(text::validInterfaceName(n)) << n;
  for (const auto& n : bad) EXPECT_FALSE(text::validInterfaceName(n)) << n;
}

// Stops at the limit or the end, whichever comes first; a failed read gives its errno.
TEST(ReadUpTo, LimitEndAndError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hello world", 11), 11);
  ::close(fds[1]);
  EXPECT_EQ(text::readUpTo(fds[0], 5).content, "hello");
  const text::FileRead rest = text::readUpTo(fds[0], 100);
  EXPECT_EQ(rest.content, " world");
  EXPECT_EQ(rest.err, 0);
  ::close(fds[0]);
  EXPECT_EQ(text::readUpTo(-1, 100).err, EBADF);
}

// A descriptor is closed once, by its last owner, on every way out; the clean-up keeps
// the errno of the failure it follows.
TEST(Fd, ClosesOnceByItsLastOwner) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int readEnd = p[0], writeEnd = p[1];
  {
    Fd r(readEnd), w(writeEnd);
    Fd moved = std::move(r);
    EXPECT_FALSE(r.valid());  // NOLINT(bugprone-use-after-move): a moved-from Fd holds none
    EXPECT_EQ(moved.get(), readEnd);
    w = std::move(moved);  // the write end goes, the read end is now w's
    EXPECT_FALSE(isOpen(writeEnd));
    EXPECT_TRUE(isOpen(readEnd));
    errno = ENOSPC;
    w.reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(isOpen(readEnd));
  }
  ASSERT_EQ(::pipe(p), 0);
  int kept = -1;
  {
    Fd r(p[0]), w(p[1]);
    kept = r.release();
    EXPECT_FALSE(r);
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.valid());
    EXPECT_TRUE(w.close());  // nothing held: nothing to fail
  }
  EXPECT_TRUE(isOpen(kept));
  EXPECT_FALSE(isOpen(p[1]));
  ::close(kept);
  Fd bad(1 << 20);  // no such descriptor: the close says so
  EXPECT_FALSE(bad.close());
  EXPECT_EQ(errno, EBADF);
}

// The accept loop's growing pauses and the child runner's time limits.
TEST(ShortDuration, GrowingPausesAndTimeLimits) {
  std::vector<std::string> got;
  for (long long ms : {5, 10, 20, 40, 80, 160, 250, 320, 640, 1000, 1500, 30000, 61250})
    got.push_back(text::shortDuration(ms));
  EXPECT_EQ(got, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "250ms",
                                           "320ms", "640ms", "1s", "1.5s", "30s", "61.25s"}));
}

// Short writes are retried until the whole buffer is out; a closed reader is an error.
TEST(WriteAll, WholeBufferThroughAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string big(200000, 'w');  // more than a pipe holds at once
  std::string got;
  std::thread reader([&] { got = text::readUpTo(p[0], big.size() + 1).content; });
  EXPECT_TRUE(text::writeAll(p[1], big));
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(got, big);
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(text::writeAll(p[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
}

// A failure stays a failure whatever its text, and a value moves out whole.
TEST(Result, FailureIsNotTheEmptyText) {
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failedSilently = fail("");
  EXPECT_FALSE(failedSilently.ok());
  Result<std::string> value = std::string("kept");
  ASSERT_TRUE(value);
  EXPECT_EQ(value.error(), "");
  EXPECT_EQ(std::move(value).value(), "kept");
  Result<std::string> none = fail("no such tap");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), "no such tap");
}

// Reading the value of a failure is a caller's fault: it stops the process with the
// ignored error instead of handing out an empty value, on every way of reading it.
TEST(ResultDeathTest, ValueOfAFailureAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> none = fail("no such tap");
  EXPECT_DEATH((void)none.value(), "value\\(\\) of a failure: no such tap");
  EXPECT_DEATH((void)*none, "no such tap");
  EXPECT_DEATH((void)none->size(), "no such tap");
  Result<std::string> moved = fail("cut off");
  EXPECT_DEATH((void)std::move(moved).value(), "cut off");
}

TEST(SharedText, CopiesShareOneTextThatOutlivesTheFirstHolder) {
  auto first = std::make_unique<text::SharedText>(std::string("host-\xc3\xa9"));
  text::SharedText copy = *first;
  text::SharedText assigned;
  assigned = copy;
  EXPECT_EQ(copy.view().data(), first->view().data());  // one text, not a copy of it
  first.reset();
  EXPECT_EQ(copy.view(), "host-\xc3\xa9");
  EXPECT_EQ(assigned, copy);
  text::SharedText moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
  EXPECT_EQ(moved.view(), "host-\xc3\xa9");
  EXPECT_TRUE(moved.validUtf8());
}

TEST(SharedText, EmptyAndInvalidTexts) {
  const text::SharedText none, empty(""), bad("ta\xc3"), zero(std::string_view("a\0b", 3));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, empty);
  EXPECT_TRUE(empty.validUtf8());
  EXPECT_FALSE(bad.validUtf8());
  EXPECT_EQ(bad.view(), "ta\xc3");
  EXPECT_EQ(zero.size(), 3u);
  EXPECT_FALSE(zero == text::SharedText("a"));
}

TEST(TextPool, OneTextPerDistinctValue) {
  text::TextPool pool;
  const text::SharedText& a = pool.get("acct-1");
  const text::SharedText& again = pool.get(std::string("acct-") + "1");
  const text::SharedText& other = pool.get("acct-2");
  EXPECT_EQ(a.view().data(), again.view().data());
  EXPECT_NE(a.view().data(), other.view().data());
  EXPECT_EQ(other.view(), "acct-2");
  EXPECT_TRUE(pool.get("").empty());
  EXPECT_EQ(pool.get("").view(), "");
}

}  // namespace
}  // namespace vux
