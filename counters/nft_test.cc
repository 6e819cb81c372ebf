/*
 * Checks the decoding of nft listings and the running of the program that prints them, from the
 * comment grammar up to peak memory. The first tests build JSON text with small string helpers,
 * pass it straight to decodeNftListing and compare whole vectors, so the order of results counts
 * as well as their values. The later ones write shell scripts into a temporary directory and let
 * readNftCounters run them in place of nft while the log is captured. Where peak memory matters,
 * the call is made in a forked death-test child, which reports through its exit code and leaves
 * the parent's memory and log untouched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "counters/counters.h"
#include "json/json.h"
#include "testing/toolkit/log_capture.h"
#include "testing/toolkit/sanitizer.h"
#include "testing/toolkit/toolkit.h"

namespace vux {

// Lets gtest print a counter readably when a comparison fails. gtest finds it by
// argument-dependent lookup in the namespace of NftCounter, which does not look into unnamed
// namespaces, so it has to stay outside the one below.
void PrintTo(const NftCounter& c, std::ostream* os) {
  *os << "{" << c.tap << " " << c.direction << " " << c.protocol << " " << c.bytes << " "
      << c.packets << "}";
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One rule element as nft prints it, with a counter expression after a match.
std::string rule(const std::string& comment, uint64_t bytes, uint64_t packets) {
  // The comment is pasted in raw, so a caller who needs a quote or control character must pass it
  // already escaped for JSON. The match expression comes first so that the reader has to get past
  // an item without a counter.
  std::ostringstream s;
  s << R"({"rule": {"family": "bridge", "table": "vux_accounting", "chain": "forward", )"
    << R"("handle": 4, "comment": ")" << comment << R"(", "expr": [)"
    << R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "x"}}, )"
    << R"({"counter": {"packets": )" << packets << R"(, "bytes": )" << bytes << "}}]}}";
  return s.str();
}
// The metainfo element always comes first, which gives each listing one element that is not a rule
// and lets the loop put a comma before everything it adds. The elements are raw JSON text, so
// malformed or odd ones can be passed too.
std::string listing(const std::vector<std::string>& elements) {
  std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
  for (const auto& e : elements) s += ", " + e;
  return s + "]}";
}
// A rule with the given raw "expr" array text.
std::string exprRule(const std::string& comment, const std::string& expr) {
  // Since expr is not wrapped in brackets here, a caller can also pass "null" or another kind of
  // value.
  return R"({"rule": {"comment": ")" + comment + R"(", "expr": )" + expr + "}}";
}

// Bytes come before packets, as in rule(). Both have the same type, so swapping them compiles and
// only shows up as a failed comparison.
NftCounter ctr(std::string tap, std::string dir, std::string proto, uint64_t b, uint64_t p) {
  return {std::move(tap), std::move(dir), std::move(proto), b, p};
}

// Tests the comment grammar through the whole decoder, so a comment that does not match shows up
// as a successful decode with no counters, not as an error.
TEST(CommentPattern, Grammar) {
  struct Case {
    std::string comment;
    bool match;
    std::string tap = {}, dir = {}, proto = {};
  };
  // An accepted name is "tap", at least one byte other than "-", a dash and ASCII digits, which
  // are kept as written ("007" stays "007"). The suffix gives the rest: "in" becomes rx, "out"
  // becomes tx, and v4 is implied when "-v6" is absent. The match covers the whole comment, so a
  // leading word or a trailing space or newline is enough to refuse it.
  const Case cases[] = {
      {"tapab12-0-transit-out", true, "tapab12-0", "tx", "v4"},
      {"tapab12-13-transit-in-v6", true, "tapab12-13", "rx", "v6"},
      {"tapa.b_x-007-transit-in", true, "tapa.b_x-007", "rx", "v4"},
      {"tapé\xff-1-transit-out-v6", true, "tapé\xff-1", "tx", "v6"},  // any non-"-" byte
      {"tap\nx-1-transit-in", true, "tap\nx-1", "rx", "v4"},
      {"tap-0-transit-out", false},
      {"tapa-b-0-transit-in", false},
      {"tapab-12x-transit-in", false},
      {"tapab12-0-transit-out-v4", false},
      {"tapab12-0-transit-IN", false},
      {"Tapab12-0-transit-in", false},
      {"tapab12-0-transit-in ", false},
      {"tapab12-0-transit-in\n", false},
      {"x tapab12-0-transit-in", false},
      {"tapab12-٣-transit-in", false},  // \d is ASCII only
  };
  for (const auto& c : cases) {
    // JSON forbids a raw newline inside a string, so these two comments are written with an escape
    // that the reader turns back into the real byte. Pasted raw they would be a syntax error, and
    // the assertion on got would fail before the grammar was tested.
    std::string el = exprRule(c.comment == "tap\nx-1-transit-in"      ? "tap\\nx-1-transit-in"
                              : c.comment == "tapab12-0-transit-in\n" ? "tapab12-0-transit-in\\n"
                                                                      : c.comment,
                              R"([{"counter": {"bytes": 100, "packets": 2}}])");
    auto got = decodeNftListing(listing({el}));
    ASSERT_TRUE(got) << got.error();
    if (!c.match) {
      EXPECT_TRUE(got->empty()) << c.comment;
      continue;
    }
    // An assertion rather than an expectation, so that element 0 is not read from an empty vector.
    ASSERT_EQ(got->size(), 1u) << c.comment;
    EXPECT_EQ((*got)[0], ctr(c.tap, c.dir, c.proto, 100, 2)) << c.comment;
  }
}

TEST(DecodeNftListing, TopLevel) {
  struct Case {
    std::string text;
    bool logged;             // an error the reader logs
    std::string error = {};  // expected part of its text
  };
  // Three groups: broken syntax, where the message names the offending character or the end of
  // input; valid JSON of the wrong kind at the top or under "nftables", where it names the kind
  // found; and null, missing or empty listings, which decode to no counters. {"NFTables": 3} fails
  // only because that name is matched without regard to case.
  const Case cases[] = {
      {"", true, "unexpected end of JSON input"},
      {"  \n", true, "unexpected end of JSON input"},
      {R"({"nftables": [)", true, "unexpected end of JSON input"},
      {R"({"nftables": [}])", true, "'}'"},
      {R"({"nftables": []} x)", true, "'x'"},
      {R"([])", true, "array"},
      {R"("text")", true, "string"},
      {R"(17)", true, "number"},
      {R"(true)", true, "bool"},
      {R"({"nftables": {}})", true, "object"},
      {R"({"NFTables": 3})", true, "number"},
      {R"({"nftables": [1,]})", true, "']'"},
      {"{\"nftables\": [\"a\x01\"]}", true, "'\\x01'"},
      {R"({"nftables": ["\u12G4"]})", true, "'G'"},
      {R"({"nftables": ["\ud800)", true, "unexpected end of JSON input"},
      {R"({"nftables": [tru]})", true, "']'"},
      {R"(null)", false},
      {R"({})", false},
      {R"({"nftables": null})", false},
      {R"({"nftables": []})", false},
      {" \t{\"other\": [1, 2]}\r\n", false},
  };
  for (const auto& c : cases) {
    auto got = decodeNftListing(c.text);
    EXPECT_EQ(!got, c.logged) << c.text;
    if (got) {
      EXPECT_TRUE(got->empty()) << c.text;
    } else {
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << " -> " << got.error();
    }
  }
  // The table matches only part of each message; this one is pinned in full because
  // SilentSuccessIsAParseFailure expects the same words in the log.
  EXPECT_EQ(decodeNftListing("").error(), "unexpected end of JSON input");
}

// Each text here must decode without an error: an element or expression of the wrong shape costs
// only itself, and the good ones around it are still returned.
TEST(DecodeNftListing, ItemsAreJudgedOneByOne) {
  const std::string good = rule("tapab12-0-transit-out", 100, 2);
  struct Case {
    std::string name;
    std::string text;
    std::vector<NftCounter> want;
  };
  // In "last decodable counter wins", 5/6 replaces 1/1, and then each later "counter" has a bytes
  // value that is no plain 64-bit integer, or is no object at all, so its item ends without
  // touching the list's counts. In "later duplicates win", the second "rule" replaces the first,
  // "Comment" turns tx into rx, and "Bytes" raises 3 to 30. "rule" and "counter" themselves match
  // only in exact case, which is why "Rule" and "Counter" are skipped.
  const Case cases[] = {
      {"plain rule", listing({good}), {ctr("tapab12-0", "tx", "v4", 100, 2)}},
      {"other elements skipped",
       listing({R"("just text")", "null", "42", "[]", R"({"chain": {"name": "forward"}})",
                R"({"Rule": {"comment": "tapab12-1-transit-in", "expr": []}})", good}),
       {ctr("tapab12-0", "tx", "v4", 100, 2)}},
      {"rule of wrong kinds skipped",
       listing({R"({"rule": 5})", R"({"rule": null})", R"({"rule": {"comment": 7, "expr": []}})",
                R"({"rule": {"comment": "tapab12-1-transit-in", "expr": {}}})", good}),
       {ctr("tapab12-0", "tx", "v4", 100, 2)}},
      {"no counter gives zero",
       listing({exprRule("tapx-1-transit-in", R"([{"accept": null}])"),
                exprRule("tapx-2-transit-in", "null"),
                R"({"rule": {"comment": "tapx-3-transit-in"}})"}),
       {ctr("tapx-1", "rx", "v4", 0, 0), ctr("tapx-2", "rx", "v4", 0, 0),
        ctr("tapx-3", "rx", "v4", 0, 0)}},
      {"last decodable counter wins",
       listing({exprRule("tapx-1-transit-out",
                         R"([{"counter": {"bytes": 1, "packets": 1}}, 7, "x", null,
                             {"counter": {"bytes": 5, "packets": 6}},
                             {"counter": {"bytes": -1, "packets": 9}},
                             {"counter": {"bytes": 1.0, "packets": 9}},
                             {"counter": {"bytes": 1e3, "packets": 9}},
                             {"counter": {"bytes": 18446744073709551616, "packets": 9}},
                             {"counter": {"bytes": -0, "packets": 9}},
                             {"counter": {"bytes": "9", "packets": 9}},
                             {"counter": "named"}, {"counter": [1]},
                             {"Counter": {"bytes": 8, "packets": 8}}])")}),
       {ctr("tapx-1", "tx", "v4", 5, 6)}},
      {"named counter only gives zero",
       listing({exprRule("tapx-1-transit-out", R"([{"counter": "c1"}])")}),
       {ctr("tapx-1", "tx", "v4", 0, 0)}},
      {"null counter resets to zero",
       listing({exprRule("tapx-1-transit-out",
                         R"([{"counter": {"bytes": 5, "packets": 6}}, {"counter": null}])")}),
       {ctr("tapx-1", "tx", "v4", 0, 0)}},
      {"missing or null field stays zero",
       listing({exprRule("tapx-1-transit-out", R"([{"counter": {"packets": 6}}])"),
                exprRule("tapx-2-transit-out", R"([{"counter": {"bytes": null, "packets": 6}}])")}),
       {ctr("tapx-1", "tx", "v4", 0, 6), ctr("tapx-2", "tx", "v4", 0, 6)}},
      {"largest counter exact",
       listing({exprRule(
           "tapx-1-transit-in-v6",
           R"([{"counter": {"bytes": 18446744073709551615, "packets": 9007199254740993}}])")}),
       {ctr("tapx-1", "rx", "v6", 18446744073709551615ull, 9007199254740993ull)}},
      {"member names in other case",
       R"({"NFTABLES": [{"rule": {"COMMENT": "tapx-1-transit-in", "Expr": [)"
       R"({"counter": {"BYTES": 3, "PaCkEtS": 4}}]}}]})",
       {ctr("tapx-1", "rx", "v4", 3, 4)}},
      {"kelvin sign and long s fold",
       "{\"nftable\xc5\xbf\": [{\"rule\": {\"comment\": \"tapx-1-transit-in\", \"expr\": ["
       "{\"counter\": {\"bytes\": 3, \"pac\xe2\x84\xaa"
       "ets\": 4}}]}}]}",
       {ctr("tapx-1", "rx", "v4", 3, 4)}},
      {"unescaped member names",
       R"({"nf\u0074ables": [{"ru\u006ce": {"comment": "tapx-1-transit-in", "expr": [)"
       R"({"count\u0065r": {"bytes": 3, "packets": 4}}]}}]})",
       {ctr("tapx-1", "rx", "v4", 3, 4)}},
      {"later duplicates win",
       R"({"nftables": [], "NFTables": [{"rule": {"comment": "tapx-9-transit-in"},
           "rule": {"comment": "tapx-1-transit-out", "Comment": "tapx-1-transit-in",
                    "expr": [{"counter": {"bytes": 1, "packets": 1},
                              "counter": {"bytes": 3, "Bytes": 30, "packets": 4}}]}}]})",
       {ctr("tapx-1", "rx", "v4", 30, 4)}},
      {"null member leaves an earlier value",
       listing({R"({"rule": {"comment": "tapx-1-transit-in", "comment": null,
                             "expr": [{"counter": {"bytes": 3, "bytes": null, "packets": 4}}]}})"}),
       {ctr("tapx-1", "rx", "v4", 3, 4)}},
      {"duplicates both kept in order",
       listing({rule("tapx-1-transit-in", 100, 1), rule("tapx-1-transit-in", 50, 2)}),
       {ctr("tapx-1", "rx", "v4", 100, 1), ctr("tapx-1", "rx", "v4", 50, 2)}},
      {"empty comment skipped", listing({rule("", 1, 1)}), {}},
      // Valid JSON whatever its numbers and escapes: one odd value costs nothing else.
      {"numbers of any size and exponent",
       listing({R"({"metainfo": {"x": 1e99999999999, "y": -1E-99999999999, "z": 1e400}})",
                exprRule("tapx-1-transit-in",
                         R"([{"counter": {"bytes": 4, "packets": 5}},
                             {"counter": {"bytes": 1e99999999999, "packets": 9}},
                             {"counter": {"bytes": 123456789012345678901234567890, "packets": 9}}])")}),
       {ctr("tapx-1", "rx", "v4", 4, 5)}},
      {"escaped surrogates outside a pair become U+FFFD",
       listing(
           {R"({"rule": {"note": "\udc00\ud800x\ud800\u0041", "comment": "tap\ud800-1-transit-in",
                             "expr": [{"counter": {"bytes": 1, "packets": 2}}]}})",
            R"({"rule": {"comment": "tap\ud83d\ude00-2-transit-out"}})",
            R"({"rule": {"comment": "tap\uDBFF\uDFFF\udc00-3-transit-out"}})"}),
       {ctr("tap\xEF\xBF\xBD-1", "rx", "v4", 1, 2), ctr("tap\xF0\x9F\x98\x80-2", "tx", "v4", 0, 0),
        ctr("tap\xF4\x8F\xBF\xBF\xEF\xBF\xBD-3", "tx", "v4", 0, 0)}},
  };
  for (const auto& c : cases) {
    auto got = decodeNftListing(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeNftListing, DeepNestingInsideARuleDoesNotSpoilIt) {
  // Seven containers are open around these arrays: the top object, the list, the element, the
  // rule, the expression list, the item and the match object. The text is therefore 5007 levels
  // deep, and json::kMaxDepth must not drop below that.
  const int depth = 5000;
  std::string deep = std::string(depth, '[') + "1" + std::string(depth, ']');
  std::string text = listing(
      {exprRule("tapx-1-transit-in", R"([{"match": {"right": )" + deep +
                                         R"(}}, {"counter": {"bytes": 7, "packets": 8}}])")});
  auto got = decodeNftListing(text);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector{ctr("tapx-1", "rx", "v4", 7, 8)});

  // Beyond any sensible depth the listing is refused rather than crashing the scrape.
  std::string abyss = std::string(20000, '[') + std::string(20000, ']');
  // 20000 arrays inside the top object make 20001 levels, which has to be over the limit.
  EXPECT_FALSE(decodeNftListing(R"({"nftables": )" + abyss + "}"));
}

// Nesting up to the limit is read, and one level more refused, on a thread whose stack is
// far smaller than the nesting would need if the reader recursed.
TEST(DecodeNftListing, NestingLimitOnASmallStack) {
  struct Case {
    size_t depth;  // arrays and objects open at the deepest point, the top object included
    bool ok;
  };
  const Case cases[] = {{json::kMaxDepth, true}, {json::kMaxDepth + 1, false}};
  for (const auto& c : cases) {
    // {"nftables": [rule, [[...]]]}: the top object and the list are two levels.
    const size_t inner = c.depth - 2;
    // Carries the text into the thread and the result out, as a pthread start routine takes a
    // single pointer. The result starts as the failure "not run", so a decode that never happened
    // passes neither branch below: it is no success, and its message is not the depth error.
    struct Job {
      std::string text;
      Result<std::vector<NftCounter>> got;
    } job{listing(
              {rule("tapx-1-transit-in", 7, 8), std::string(inner, '[') + std::string(inner, ']')}),
          fail("not run")};
    // Plain pthreads, because std::thread offers no way to set the stack size. Spread over the
    // 5007 levels that the test above requires, 256 KiB would leave about 52 bytes a level, too
    // little for a recursive reader's call frames.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{256} * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* j = static_cast<Job*>(arg);
                    j->got = decodeNftListing(j->text);
                    return nullptr;
                  },
                  &job),
              0);
    // The join must come before job.got is read and before job goes out of scope, since the thread
    // writes into this stack frame.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (c.ok) {
      ASSERT_TRUE(job.got) << c.depth << ": " << job.got.error();
      EXPECT_EQ(*job.got, std::vector{ctr("tapx-1", "rx", "v4", 7, 8)}) << c.depth;
    } else {
      ASSERT_FALSE(job.got) << c.depth;
      EXPECT_EQ(job.got.error(), "exceeded max depth");
    }
  }
}

// The byte counts run down from the largest 64-bit value one at a time, so a detour through double
// would merge neighbours and fail the comparison.
TEST(DecodeNftListing, LargeListingKeepsOrderAndValues) {
  std::vector<std::string> elements;
  std::vector<NftCounter> want;
  const char* kinds[] = {"in", "out", "in-v6", "out-v6"};
  for (int i = 0; i < 4000; ++i) {
    // For i = 5 this gives tap1ab-2 with kind "out", so the rule's comment is tap1ab-2-transit-out
    // and the expected counter is tx, v4, 18446744073709551610 bytes and 5 packets.
    const std::string tap = "tap" + std::to_string(i / 4) + "ab-" + std::to_string(i % 3);
    const std::string kind = kinds[i % 4];
    const uint64_t bytes = 18446744073709551615ull - static_cast<uint64_t>(i);
    std::string comment = tap;
    comment.append("-transit-").append(kind);
    elements.push_back(rule(comment, bytes, static_cast<uint64_t>(i)));
    want.push_back(ctr(tap, kind.starts_with("in") ? "rx" : "tx",
                       kind.ends_with("v6") ? "v6" : "v4", bytes, static_cast<uint64_t>(i)));
  }
  auto got = decodeNftListing(listing(elements));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, want);
}

// Runs the reader against a scripted `nft` and captures the log.
class NftRun : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    return testkit::writeProgram(dir_ / name, body);
  }
  std::string logged() { return log_.text(); }

  testkit::TempDir tmp_{"vux-nftrun"};
  // Initialised from tmp_, so tmp_ has to stay declared above it.
  const fs::path& dir_ = tmp_.path();
  log::Capture log_;
};

TEST_F(NftRun, PassesTheListingArgumentsAndDecodes) {
  const std::string out = listing({rule("tapab12-0-transit-out", 100, 2)});
  std::ofstream(dir_ / "out.json") << out;
  // The script checks its own arguments and exits with 9 if they differ, which makes the run fail
  // and the result empty. A changed nft command line is thus caught by the comparison below.
  const std::string nft =
      script("nft",
             "[ \"$*\" = \"-j list chain bridge vux_accounting forward\" ] || exit 9\n"
             "cat " +
                 (dir_ / "out.json").string());
  EXPECT_EQ(readNftCounters(nft), std::vector{ctr("tapab12-0", "tx", "v4", 100, 2)});
  EXPECT_EQ(logged(), "");
}

TEST_F(NftRun, FailedRunsGiveNothingAndLogNothing) {
  const std::string valid = listing({rule("tapab12-0-transit-out", 100, 2)});
  std::ofstream(dir_ / "out.json") << valid;
  // The scripts that start print a complete, valid listing before they fail, so an empty result
  // proves that the outcome of the run decides and that output from a failed run is not used.
  const std::string cat = "cat " + (dir_ / "out.json").string() + "\n";
  struct Case {
    std::string name, program;
  };
  const Case cases[] = {
      {"exit 1", script("nft-exit1", cat + "echo 'Error: No such file' >&2; exit 1")},
      {"killed", script("nft-killed", cat + "kill -9 $$")},
      {"missing", (dir_ / "no-such-nft").string()},
      {"not executable",
       [&] {
         // A plain ofstream creates the file without execute permission, which is the condition
         // wanted here; script() is used where the program should be able to start.
         std::ofstream(dir_ / "nft-noexec") << "#!/bin/sh\n" << cat;
         return (dir_ / "nft-noexec").string();
       }()},
      {"hung", script("nft-hang", cat + "exec sleep 600")},
  };
  for (const auto& c : cases) {
    // The bound of 120 s lies far above the 1.5 s limit, so a busy machine does not fail the test,
    // and far below the 600 s the hung script would sleep.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(readNftCounters(c.program, 1500ms).empty()) << c.name;
    // The hung one is cut off by its limit, not left to run its ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s) << c.name;
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(NftRun, SilentSuccessIsAParseFailure) {
  // Exit status 0 makes the run itself a success, so the empty output reaches the decoder and its
  // error is logged, unlike the failed runs above.
  EXPECT_TRUE(readNftCounters(script("nft", "exit 0")).empty());
  const std::string log = logged();
  EXPECT_NE(log.find(" failed to parse nft JSON: unexpected end of JSON input\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Reads one figure from the process status, where each line is a name with its colon, then a
// value. The field must therefore be given with the colon, as in "VmHWM:", the peak resident size.
// Lines that do not match are discarded by the getline, which reuses key as scratch space. Returns
// -1 if the field is absent or has no number.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long value = -1;
    if (key == field && in >> value) return value;
    std::getline(in, key);
  }
  return -1;
}

// A listing beyond the cap: the run counts as failed (nothing, no log line), the child is
// killed rather than read to its end, and the peak resident memory stays low.
TEST_F(NftRun, ListingBeyondTheCapFailsTheRun) {
  // head ends the stream after 100,000,000 bytes, so a script left alone would finish and create
  // "ended". The absence of that file is what tells a killed child from one that was read to its
  // end.
  const std::string nft = script(
      "nft-huge",
      "printf '{\"nftables\": ['; while :; do printf '%s' \"" + rule("tapx-1-transit-in", 1, 1) +
          ", \"; done | head -c 100000000; echo ']}'; touch " + (dir_ / "ended").string());
  auto readAndMeasure = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto got = readNftCounters(nft, 120s);
    const long peak = statusKiB("VmHWM:");
    fprintf(stderr, "peak %ld KiB in %lld ms\n", peak,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
    // The exit code is the only result the parent sees, so all conditions are folded into it; 200
    // * 1024 KiB is 200 MiB. _Exit runs no destructors, so the child does not remove the temporary
    // directory in which the parent still looks for "ended".
    std::_Exit(got.empty() && logged().empty() && peak < 200L * 1024 ? 0 : 1);
  };
  EXPECT_EXIT(readAndMeasure(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(dir_ / "ended")) << "the child was killed, not read to its end";
}

// Listings just under the cap, of the shapes that cost a tree reader most: decoding holds
// little beside the captured output, so the peak stays well below the input's multiples.
TEST_F(NftRun, ListingsUnderTheCapDecodeInBoundedMemory) {
  // 60 MiB, or 62,914,560 bytes. Being constexpr, it can be used in the lambdas below without a
  // capture.
  constexpr size_t kSize = size_t{60} << 20;
  const struct {
    const char* name;
    std::function<std::string()> make;
    bool logged;
  } cases[] = {
      {"one array of zeros",
       [] {
         // Two bytes per element make about 31 million elements. A tree spending just 16 bytes on
         // each would need some 480 MiB, well over the 250 MiB allowed below.
         std::string s = R"({"nftables": [0)";
         while (s.size() < kSize) s += ",0";
         return s + "]}";
       },
       false},
      {"deep nesting, repeated",
       [] {
         // The top object and the list use up the other two levels, so each block reaches exactly
         // the deepest nesting that is still accepted.
         const size_t depth = json::kMaxDepth - 2;
         const std::string block = std::string(depth, '[') + std::string(depth, ']');
         std::string s = R"({"nftables": [)" + block;
         while (s.size() < kSize) s += "," + block;
         return s + "]}";
       },
       false},
      {"one huge comment",
       [] {
         // The comment does not fit the transit grammar, so the rule is dropped without a log
         // line. The reader still copies it whole, so the captured output and that copy alone take
         // 120 MiB of the 250 allowed.
         return R"({"nftables": [{"rule": {"comment": ")" + std::string(kSize, 'c') + "\"}}]}";
       },
       false},
      {"nesting beyond the cap", [] { return std::string(kSize, '['); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block closes the stream, and so flushes it, before the script reads the file.
      // The generated text is a temporary that is gone by then and does not count towards the
      // measured peak.
      std::ofstream out(dir_ / "listing.json");
      out << c.make();
    }
    const std::string nft = script("nft-big", "cat " + (dir_ / "listing.json").string());
    const bool wantLog = c.logged;
    auto readAndMeasure = [&] {
      auto got = readNftCounters(nft, 120s);
      const long peak = statusKiB("VmHWM:");
      fprintf(stderr, "peak %ld KiB\n", peak);
      // A sanitizer's shadow memory and quarantine change the figure, not the outcome.
      const bool peakOk = sanitizer::kActive != nullptr || peak < 250L * 1024;
      // The log must be non-empty exactly when the case expects it. The exit code does not say
      // which condition failed; the peak printed above helps to tell.
      std::_Exit(got.empty() && wantLog == !logged().empty() && peakOk ? 0 : 1);
    };
    // Each case runs in its own child, so neither its peak nor the lines it logs carry over to the
    // next one.
    EXPECT_EXIT(readAndMeasure(), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(NftRun, FoundThroughPath) {
  // The single quotes keep the shell from consuming the JSON's double quotes.
  script("nft", "echo '{\"nftables\": [" + rule("tapq-1-transit-in", 5, 1) + "]}'");
  std::vector<NftCounter> got;
  {
    // The script's directory goes first, so it is found ahead of any nft installed on the machine.
    // The call below names no program and so also covers the default arguments.
    const testkit::EnvGuard path("PATH", dir_.string() + ":" + getenv("PATH"));
    got = readNftCounters();
  }
  EXPECT_EQ(got, std::vector{ctr("tapq-1", "rx", "v4", 5, 1)});
}

}  // namespace
}  // namespace vux
