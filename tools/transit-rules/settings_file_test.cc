/*
 * Checks the way from file text to merged options, each step by itself. Word splitting runs from a
 * table of texts, merging starts from outcomes that the real parser made, and reading uses files
 * in a temporary directory. The merge tests share one option table, so the command line and the
 * file's words are parsed by the same rules.
 */
#include "settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vux::transit {
namespace {

using ::testing::HasSubstr;

TEST(SettingsWords, ReadAsTheHookAndSystemdReadThem) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"as shipped", "# -uplink NAME\nVUX_TRANSIT_RULES_OPTS=\"\"\n", {}},
      {"double quotes",
       "VUX_TRANSIT_RULES_OPTS=\"-uplink uplink0  -textfile-dir /d\"\n",
       {"-uplink", "uplink0", "-textfile-dir", "/d"}},
      {"single quotes",
       "VUX_TRANSIT_RULES_OPTS='-uplink a\t-uplink b'",
       {"-uplink", "a", "-uplink", "b"}},
      {"no quotes", "VUX_TRANSIT_RULES_OPTS=-uplink u0", {"-uplink", "u0"}},
      {"the last line wins",
       "VUX_TRANSIT_RULES_OPTS=-uplink a\nVUX_TRANSIT_RULES_OPTS=-uplink b\n",
       {"-uplink", "b"}},
      // Comments, other keys and an indented or commented key are not the setting.
      {"not the key",
       "#VUX_TRANSIT_RULES_OPTS=-uplink a\n VUX_TRANSIT_RULES_OPTS=-uplink b\nX=1\n",
       {}},
      {"no file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsWords(c.text), c.want) << c.name;
}

// The second field is the default: neither side gives `table` in the first merge test, yet its
// value is expected to be vux_accounting.
const std::vector<flags::Option> kOptions = {{"uplink", "", "u"},
                                             {"table", "vux_accounting", "t"},
                                             {"textfile-dir", "", "d"},
                                             {"json", "false", "j", true}};

TEST(MergeSettings, TheCommandLineWinsOptionByOption) {
  flags::Outcome cmd = flags::parse(kOptions, {"p", "-uplink", "cmd0", "check"});
  ASSERT_TRUE(cmd.rest.size() == 1);
  // The file gives -uplink twice and the command line once: the file's list must be dropped whole,
  // not appended to cmd0.
  auto m = mergeSettings(kOptions, {"-uplink", "file0", "-uplink", "file1", "-textfile-dir", "/t"},
                         "/etc/default/x", cmd);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(cmd.given["uplink"], std::vector<std::string>{"cmd0"});
  EXPECT_EQ(cmd.values["textfile-dir"], "/t");
  EXPECT_EQ(cmd.values["table"], "vux_accounting");
  EXPECT_EQ(cmd.rest, std::vector<std::string>{"check"});

  // With no -uplink on the command line both file values arrive in order, and the single value is
  // the last of them.
  flags::Outcome bare = flags::parse(kOptions, {"p", "sync"});
  ASSERT_TRUE(mergeSettings(kOptions, {"-uplink", "file0", "-uplink", "file1"}, "f", bare));
  EXPECT_EQ(bare.given["uplink"], (std::vector<std::string>{"file0", "file1"}));
  EXPECT_EQ(bare.values["uplink"], "file1");
}

TEST(MergeSettings, WordsThatAreNoOptionsFailNamingTheFile) {
  // In the first set the options are valid and `sync` is left over; the others fail as options: an
  // unknown name, a missing value and a value that -json does not take.
  const std::vector<std::vector<std::string>> bad = {
      {"-uplink", "u0", "sync"}, {"-nosuch", "1"}, {"-uplink"}, {"-json=maybe"}};
  for (const auto& words : bad) {
    flags::Outcome cmd = flags::parse(kOptions, {"p", "check"});
    auto m = mergeSettings(kOptions, words, "/etc/default/vux-transit-rules", cmd);
    ASSERT_FALSE(m) << words[0];
    EXPECT_THAT(m.error(), HasSubstr("VUX_TRANSIT_RULES_OPTS in /etc/default/vux-transit-rules"));
    // This matters most for the first set, whose -uplink u0 is valid by itself and would show up
    // here if merging began before the check for leftover words.
    EXPECT_TRUE(cmd.given["uplink"].empty()) << "nothing merged from a bad file";
  }
}

TEST(ReadSettingsFile, MissingIsEmptyUnreadableAndHugeFail) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vux-settings-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto missing = readSettingsFile((dir / "none").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is read.
  std::ofstream(dir / "ok") << "VUX_TRANSIT_RULES_OPTS=\"-uplink u\"\n";
  auto ok = readSettingsFile((dir / "ok").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(settingsWords(*ok), (std::vector<std::string>{"-uplink", "u"}));
  std::ofstream(dir / "huge") << std::string(size_t{100} * 1024, '#');
  EXPECT_FALSE(readSettingsFile((dir / "huge").string()));
  // A directory can be opened read-only; it is the read that fails, so this covers the error path
  // after a successful open.
  auto isDir = readSettingsFile(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_THAT(isDir.error(), HasSubstr("is a directory"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vux::transit
