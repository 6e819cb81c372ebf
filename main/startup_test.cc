#include "main/startup.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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

// The calling thread's capability sets, as far as CAP_NET_ADMIN's word goes.
struct CapSets {
  uint32_t effective = 0, permitted = 0, inheritable = 0;
  bool ambient = false;

  bool operator==(const CapSets&) const = default;
};

constexpr uint32_t kNetAdmin = uint32_t{1} << (CAP_NET_ADMIN % 32);

CapSets threadCaps(uint32_t* raiseInheritable = nullptr) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  EXPECT_EQ(::syscall(SYS_capget, &header, data), 0);
  auto& word = data[CAP_NET_ADMIN / 32];
  if (raiseInheritable != nullptr) {
    word.inheritable |= *raiseInheritable;
    EXPECT_EQ(::syscall(SYS_capset, &header, data), 0);
  }
  return {word.effective, word.permitted, word.inheritable,
          ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0) == 1};
}

// Capability sets belong to a thread: the case runs on threads of its own, and the test
// process keeps its sets.
TEST(DropNetAdminFromEffective, KeepsItForChildrenOnly) {
  if ((threadCaps().permitted & kNetAdmin) == 0) GTEST_SKIP() << "needs CAP_NET_ADMIN";
  std::thread([] {
    // As the service starts the daemon: CAP_NET_ADMIN inheritable and ambient too.
    uint32_t raise = kNetAdmin;
    threadCaps(&raise);
    ASSERT_EQ(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0), 0);
    const CapSets before = threadCaps();
    ASSERT_TRUE(before.effective & kNetAdmin);

    EXPECT_TRUE(dropNetAdminFromEffective().ok());
    const CapSets after = threadCaps();
    // Only CAP_NET_ADMIN leaves, and only the effective set.
    EXPECT_EQ(after,
              (CapSets{before.effective & ~kNetAdmin, before.permitted, before.inheritable, true}));
    // A thread started afterwards has the same sets.
    CapSets later;
    std::thread([&later] { later = threadCaps(); }).join();
    EXPECT_EQ(later, after);
    // Nothing effective to drop: no change, no failure.
    EXPECT_TRUE(dropNetAdminFromEffective().ok());
    EXPECT_EQ(threadCaps(), after);
  }).join();
}

}  // namespace
}  // namespace vux
