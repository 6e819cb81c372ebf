#include "counters/exhaustion.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "counters/counters.h"
#include "testing/toolkit/log_capture.h"

namespace vux {
namespace {

TEST(OncePer, OneEventPerPeriod) {
  using namespace std::chrono;
  OncePer gate(minutes(1));
  const steady_clock::time_point t0(hours(1));
  EXPECT_TRUE(gate.due(t0));
  EXPECT_FALSE(gate.due(t0));
  EXPECT_FALSE(gate.due(t0 + seconds(59)));
  EXPECT_TRUE(gate.due(t0 + seconds(60)));
  EXPECT_FALSE(gate.due(t0 + seconds(61)));
  EXPECT_TRUE(gate.due(t0 + minutes(5)));
}

// With no descriptor left, neither a statistics file nor the nft listing can be opened:
// the readers still return what they always return, and one line says why.
TEST(Exhaustion, LoggedOnceAMinute) {
  const auto dir = std::filesystem::temp_directory_path() / "exhaustion_test";
  std::filesystem::create_directories(dir / "tap0" / "statistics");
  std::ofstream(dir / "tap0" / "statistics" / "rx_bytes") << "42\n";
  ASSERT_EQ(readTapCounter("tap0", "rx_bytes", dir.string()).value, 42u);

  log::Capture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the limit taken: the next open fails with EMFILE.
  rlimit tight{saved.rlim_cur, saved.rlim_max};
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  tight.rlim_cur = static_cast<rlim_t>(probe);
  close(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto read = readTapCounter("tap0", "rx_bytes", dir.string());
  auto nft = readNftCounters("/bin/true");
  auto again = readTapCounter("tap0", "rx_bytes", dir.string());
  auto nftAgain = readNftCounters("/bin/true");
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(read.value, 0u);
  EXPECT_TRUE(read.error.has_value());
  EXPECT_TRUE(nft.empty());
  EXPECT_TRUE(nftAgain.empty());
  EXPECT_EQ(again.value, 0u);
  const std::string path = (dir / "tap0" / "statistics" / "rx_bytes").string();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"cannot open " + path + ": too many open files",
                                      "cannot open a pipe for /bin/true: too many open files"}));
  // Failures of other kinds are not this condition.
  OncePer gate(std::chrono::minutes(1));
  noteExhaustion(gate, "x", ENOENT);
  EXPECT_EQ(log.messages().size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vux
