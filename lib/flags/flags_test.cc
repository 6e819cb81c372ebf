/*
 * Checks usage and parse on plain values, comparing whole texts. Most parse cases are rows of one
 * table, run by ParseTest against the shared kOptions, with an expected exit status that selects
 * which other fields are compared. Switches and repeated options need other declarations, so they
 * have a test with its own option list.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vux::flags {
namespace {

// Declared out of byte order, so the usage test shows that sorting happens. One option has a
// default and the other an empty one, which covers both forms of the help line.
const std::vector<Option> kOptions = {
    {"listen", ":9101", "Address to listen on for metrics"},
    {"corvane-url", "", "Corvane base URL (e.g. https://host)"},
};

TEST(Usage, ListsOptionsInByteOrderWithNonEmptyDefaults) {
  EXPECT_EQ(usage("prog", kOptions),
            "Usage of prog:\n"
            "  -corvane-url string\n"
            "    \tCorvane base URL (e.g. https://host)\n"
            "  -listen string\n"
            "    \tAddress to listen on for metrics (default \":9101\")\n");
}

TEST(Usage, QuotesDefaultsWithEscapes) {
  // The default mixes a quote, a backslash, a tab and a control byte, each of which must come out
  // escaped. The second option sorts first and has a two-line help text, whose second line must
  // get the same indentation.
  std::vector<Option> opts = {{"b", "a\"b\\c\td\x01", "B"}, {"a", "", "line1\nline2"}};
  EXPECT_EQ(usage("p", opts),
            "Usage of p:\n"
            "  -a string\n    \tline1\n    \tline2\n"
            "  -b string\n    \tB (default \"a\\\"b\\\\c\\td\\x01\")\n");
}

struct Case {
  std::string name;               // the case's name as CTest lists it
  std::vector<std::string> args;  // after the program name
  // Empty means that parsing succeeded, which differs from 0, the status of a help request.
  std::optional<int> exit = {};
  std::string firstLine = {};  // expected error line, without the usage text
  std::string listen = {};     // when parsing succeeded
  std::string url = {};
  std::vector<std::string> rest = {};
};

// A case shows as its command line in listings and failures.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "prog";
  // PrintToString puts quotes around each argument, so an empty one or one holding spaces stays
  // visible.
  for (const auto& a : c.args) *os << " " << testing::PrintToString(a);
}

class ParseTest : public testing::TestWithParam<Case> {};

TEST_P(ParseTest, Parses) {
  const Case& c = GetParam();
  // parse skips the first element as the program name, so the rows leave it out and it is added
  // here.
  std::vector<std::string> argv = {"prog"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Outcome got = parse(kOptions, argv);
  const std::string printed = usage("prog", kOptions);
  // Compares the optionals themselves, so "no exit" and "exit 0" are not mixed up. It is an ASSERT
  // because the status decides which checks below make sense.
  ASSERT_EQ(got.exitStatus, c.exit);
  if (!c.exit) {
    EXPECT_EQ(got.values.at("listen"), c.listen);
    EXPECT_EQ(got.values.at("corvane-url"), c.url);
    EXPECT_EQ(got.rest, c.rest);
    EXPECT_EQ(got.message, "");
  } else if (*c.exit == 0) {
    // A help request prints the usage text alone, with no error line before it.
    EXPECT_EQ(got.message, printed);
  } else {
    // The full message is compared, so a change in usage or in the line break between the two
    // parts shows up here too.
    EXPECT_EQ(got.message, c.firstLine + "\n" + printed);
  }
}

// The rows fill Case in field order: name, arguments, exit, error line, listen, url, rest. An
// empty third field means success. The last argument turns the row's name into the test's name, so
// names must be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    testing::Values(
        Case{"NoArguments", {}, {}, "", ":9101", "", {}},
        // Help requests, in every form.
        Case{"HelpShort", {"-h"}, 0}, Case{"HelpShortDoubleDash", {"--h"}, 0},
        Case{"HelpLong", {"-help"}, 0}, Case{"HelpLongDoubleDash", {"--help"}, 0},
        Case{"HelpWithValue", {"-help=x"}, 0}, Case{"HelpWithEmptyValue", {"--h="}, 0},
        Case{"HelpAfterAnOption", {"-listen", ":1", "-h"}, 0},
        // Errors.
        Case{"Unknown", {"-x"}, 2, "flag provided but not defined: -x"},
        Case{"UnknownWithValue", {"--x=1"}, 2, "flag provided but not defined: -x"},
        Case{"UnknownAfterAnOption",
             {"-listen=:1", "-nope=a=b"},
             2,
             "flag provided but not defined: -nope"},
        Case{"MissingValue", {"-listen"}, 2, "flag needs an argument: -listen"},
        Case{
            "MissingValueDoubleDash", {"--corvane-url"}, 2, "flag needs an argument: -corvane-url"},
        Case{"TripleDash", {"---x"}, 2, "bad flag syntax: ---x"},
        Case{"NoName", {"-=x"}, 2, "bad flag syntax: -=x"},
        Case{"NoNameDoubleDash", {"--=x"}, 2, "bad flag syntax: --=x"},
        Case{"NoNameNoValue", {"-="}, 2, "bad flag syntax: -="},
        // Values.
        Case{"ValueApart", {"-listen", ":1"}, {}, "", ":1", ""},
        Case{"ValueJoined", {"-listen=:1"}, {}, "", ":1", ""},
        Case{"ValueApartDoubleDash", {"--listen", ":1"}, {}, "", ":1", ""},
        Case{"ValueJoinedDoubleDash", {"--listen=:1"}, {}, "", ":1", ""},
        Case{"ValueHoldingEquals", {"-listen=a=b"}, {}, "", "a=b", ""},
        Case{"LastValueWins", {"-listen", ":1", "-listen", ":2"}, {}, "", ":2", ""},
        Case{"ValueLooksLikeAnOption", {"-listen", "-corvane-url"}, {}, "", "-corvane-url", ""},
        Case{"ValueLooksLikeHelp", {"-listen", "-h"}, {}, "", "-h", ""},
        Case{"EmptyValueJoined", {"-listen="}, {}, "", "", ""},
        Case{"EmptyValueApart", {"-listen", ""}, {}, "", "", ""},
        Case{"SecondOption", {"-corvane-url=https://h/"}, {}, "", ":9101", "https://h/"},
        // Where parsing stops.
        Case{"StopsAtAnArgument",
             {"extra", "-listen", ":2"},
             {},
             "",
             ":9101",
             "",
             {"extra", "-listen", ":2"}},
        Case{"StopsAtALoneDash",
             {"-", "-listen", ":2"},
             {},
             "",
             ":9101",
             "",
             {"-", "-listen", ":2"}},
        Case{"StopsAtDoubleDash", {"-listen", ":1", "--", "-x"}, {}, "", ":1", "", {"-x"}},
        Case{"DoubleDashOnlyOnce", {"--", "--"}, {}, "", ":9101", "", {"--"}},
        Case{"HelpAfterTheStopIsAnArgument",
             {"-listen", ":1", "x", "-h"},
             {},
             "",
             ":1",
             "",
             {"x", "-h"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Parse, EmptyArgumentVectorIsNoOptions) {
  // Even without a program name the defaults must be filled in, and the start index of 1 must not
  // run past the empty vector.
  Outcome got = parse(kOptions, {});
  EXPECT_FALSE(got.exitStatus);
  EXPECT_EQ(got.values.at("listen"), ":9101");
}

// Switches take no value of their own, and a repeated option keeps every value given.
TEST(Parse, SwitchesAndRepeatedOptions) {
  // The switch has the default "false", yet the usage text below must show neither that default
  // nor the word "string".
  const std::vector<Option> opts = {{"uplink", "", "Uplink port"},
                                    {"dry-run", "false", "Print only", true}};
  EXPECT_EQ(usage("p", opts),
            "Usage of p:\n  -dry-run\n    \tPrint only\n  -uplink string\n    \tUplink port\n");

  // The switch stands directly before another option and must not swallow it. The two forms of
  // uplink are mixed on purpose, and "sync" ends the options.
  Outcome got = parse(opts, {"p", "-uplink", "a", "-dry-run", "--uplink=b", "sync"});
  ASSERT_FALSE(got.exitStatus);
  EXPECT_EQ(got.values.at("dry-run"), "true");
  EXPECT_EQ(got.values.at("uplink"), "b");
  // values keeps just the last one, "b", while given keeps both in order.
  EXPECT_EQ(got.given.at("uplink"), (std::vector<std::string>{"a", "b"}));
  // Holds when the switch is missing from given, or is there with exactly one value.
  EXPECT_FALSE(got.given.contains("dry-run") && got.given.at("dry-run").size() != 1);
  EXPECT_EQ(got.rest, std::vector<std::string>{"sync"});

  // The short spelling "F" is stored as "false", not as typed.
  EXPECT_EQ(parse(opts, {"p", "-dry-run=F", "x"}).values.at("dry-run"), "false");
  EXPECT_EQ(parse(opts, {"p"}).values.at("dry-run"), "false");
  // A default does not count as given. Indexing creates the empty list when the name is absent,
  // where at() would throw.
  EXPECT_TRUE(parse(opts, {"p"}).given["uplink"].empty());
  Outcome bad = parse(opts, {"p", "-dry-run=yes"});
  EXPECT_EQ(bad.exitStatus, 2);
  // Checks just the first line, since the usage text follows it.
  EXPECT_TRUE(bad.message.starts_with("invalid boolean value \"yes\" for -dry-run: parse error\n"))
      << bad.message;
}

}  // namespace
}  // namespace vux::flags
