#include "main/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vux {
namespace {

TEST(ChooseHostname, Table) {
  std::string long64(64, 'a'), long63(63, 'b');
  struct Case {
    std::optional<std::string> node, file;
    std::string want;
  } cases[] = {
      {"host1", "other\n", "host1"},
      {long63, "other\n", long63},
      {long64, "fromfile\n", "fromfile"},
      {"", "fromfile\n", "fromfile"},
      {std::nullopt, "fromfile\n\n", "fromfile\n"},
      {"", "nonewline", "nonewline"},
      {"", std::nullopt, "unknown"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseHostname(c.node, c.file), c.want) << c.want;
}

TEST(LookupHostname, UsesUnameNodeName) {
  // On a normal machine the node name wins; the file is not consulted.
  char buf[256] = {};
  gethostname(buf, sizeof buf);
  EXPECT_EQ(lookupHostname("/nonexistent/hostname"), buf);
}

TEST(RaiseOpenFileLimit, SoftLimitReachesHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered{64, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raiseOpenFileLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace vux
