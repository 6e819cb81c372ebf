/*
 * Checks the exact text made for sync and check reports, and how that text reaches the disk. The
 * format tests fill a report by hand and look for whole sample lines, newline included, so that a
 * value with extra digits cannot match. The last test works in a real directory, with a strict
 * umask, because the file's mode and the absence of leftovers matter there as much as its content.
 */
#include "textfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vux::transit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Textfile, SyncSaysWhenWhetherWhatAndWhichInterfacesAreUncounted) {
  SyncReport r;
  // The fraction .25 is exact in binary, so the three decimals must come out as .250 with no
  // rounding.
  r.endedAt = 1767225600.25;
  r.succeeded = true;
  r.added = 4;
  r.deleted = 1;
  r.kept = 12;
  r.taps = 4;
  r.vms = 3;
  // The first name needs label escaping only. The second is not valid UTF-8, so it is quoted first
  // and its quotes and backslash are then escaped, which gives \"bad\\xff\" in the output.
  r.uncounted = {{"web \"1\"", "vnet0"}, {"bad\xff", "-"}};
  const std::string t = formatSyncTextfile(r, "0.2.0");
  for (
      const char* line : {
          "vux_transit_rules_sync_timestamp_seconds 1767225600.250\n",
          "vux_transit_rules_sync_success 1\n",
          "vux_transit_rules_sync_configured 1\n",
          "vux_transit_rules_sync_rules{change=\"added\"} 4\n",
          "vux_transit_rules_sync_rules{change=\"deleted\"} 1\n",
          "vux_transit_rules_sync_rules{change=\"kept\"} 12\n",
          "vux_transit_rules_sync_taps 4\n",
          "vux_transit_rules_sync_vms 3\n",
          // Label values escaped; bytes that are not UTF-8 quoted as the messages do.
          R"(vux_transit_rules_uncounted_interface{command="sync",vm="web \"1\"",interface="vnet0"} 1
)",
          R"(vux_transit_rules_uncounted_interface{command="sync",vm="\"bad\\xff\"",interface="-"} 1
)",
          "vux_transit_rules_build_info{version=\"0.2.0\"} 1\n",
          "# TYPE vux_transit_rules_sync_success gauge\n",
      }) {
    EXPECT_THAT(t, HasSubstr(line));
  }
  // The text format requires a line feed after the last line too.
  EXPECT_TRUE(t.ends_with("\n"));
}

// succeeded starts as false, so a report must claim success explicitly; the unconfigured case
// differs from a plain failure only by its configured series.
TEST(Textfile, FailedAndUnconfiguredSyncsAreNotSuccesses) {
  SyncReport failed;
  failed.endedAt = 5;
  EXPECT_THAT(formatSyncTextfile(failed, "v"), HasSubstr("vux_transit_rules_sync_success 0\n"));
  SyncReport idle;
  idle.configured = false;
  const std::string t = formatSyncTextfile(idle, "v");
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_sync_success 0\n"));
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_sync_configured 0\n"));
}

TEST(Textfile, CheckPublishesEveryKindAndNothingItCouldNotSee) {
  CheckReport r;
  r.endedAt = 7;
  r.looked = true;
  // The third name is not a known kind; it must be published all the same rather than dropped.
  r.findings = {{"missing", 3}, {"uncounted", 1}, {"some-new-kind", 2}};
  r.taps = 2;
  r.rules = 5;
  r.uncounted = {{"g", "vnet1"}};
  const std::string t = formatCheckTextfile(r, "v");
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_check_success 1\n"));
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_check_findings{kind=\"missing\"} 3\n"));
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_check_findings{kind=\"uncounted\"} 1\n"));
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_check_findings{kind=\"some-new-kind\"} 2\n"));
  // Every kind check can give, shared-tap and shared-mac too, so an alert on any of them
  // sees a 0 before the first one.
  for (const FindingKind kind : kAllFindingKinds) {
    const std::string k(kindName(kind));
    // These two have counts of their own, checked above; the other known kinds are not in the map
    // and must be filled in as 0.
    if (k != "missing" && k != "uncounted") {
      EXPECT_THAT(t, HasSubstr("vux_transit_rules_check_findings{kind=\"" + k + "\"} 0\n"));
    }
  }
  EXPECT_THAT(t, HasSubstr("vux_transit_rules_uncounted_interface{command=\"check\",vm=\"g\","
                           "interface=\"vnet1\"} 1\n"));
  // What it could not look at, it does not claim is clean.
  CheckReport blind;
  // looked is false by default, so even the header of the findings family must be absent, not just
  // its samples.
  const std::string b = formatCheckTextfile(blind, "v");
  EXPECT_THAT(b, HasSubstr("vux_transit_rules_check_success 0\n"));
  EXPECT_THAT(b, Not(HasSubstr("findings")));
  // The two files share no series, so node_exporter can serve both.
  EXPECT_THAT(t, Not(HasSubstr("sync_")));
  EXPECT_THAT(formatSyncTextfile({}, "v"), Not(HasSubstr("check_")));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Textfile, WrittenWholeReadableAndInPlace) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "vux-textfile-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // With this umask a new file asked for as 0644 gets 0600, so the mode check below passes only if
  // the mode is set again after opening.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(writeTextfile(dir.string(), kSyncTextfile, "a 1\n"));
  // The second write goes over an existing file, which shows that content is replaced, not
  // appended.
  auto second = writeTextfile(dir.string(), kSyncTextfile, "a 2\n");
  ::umask(old);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(slurp(dir / kSyncTextfile), "a 2\n");
  // Only the file itself is left, readable by the collector's user.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // A temporary file left by either write would make this 2 or more.
  EXPECT_EQ(entries, 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kSyncTextfile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The directory is not created on demand: opening the temporary file fails, and the system's
  // reason must reach the message.
  auto missing = writeTextfile((dir / "none").string(), kSyncTextfile, "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("no such file or directory"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vux::transit
