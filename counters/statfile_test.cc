/*
 * Checks the sysfs readers at three levels: the digit parser on plain strings, the file readers
 * against a temporary tree laid out like /sys/class/net, and the real loopback and kernel answers
 * where sysfs exists. Tests on the temporary tree first write small files through the fixture,
 * then pass its root to the reader under test. Where a fast route and a plain route exist, such as
 * an opened folder against a path or an ioctl against a file, both are run on the same names and
 * must agree. Planted files outside an interface's folder hold recognisable numbers, so a read
 * that strays shows up as a wrong value.
 */
#include "counters/statfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/toolkit/toolkit.h"

namespace vux {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMax = UINT64_MAX;

// Syntax and range failures are kept apart because they carry different values: 0 for text that is
// no number, the 64-bit maximum for one too large.
enum class Outcome { kOk, kSyntax, kRange };

TEST(ParseCounter, FirstProblemFromTheLeftDecides) {
  struct Case {
    std::string in;
    uint64_t value;
    Outcome want;
  };
  // The limit is tested from both sides. After 19 digits n is 1844674407370955161; a last digit 5
  // allows n up to exactly that, so the maximum passes, while a last digit 6 allows only
  // 1844674407370955160 and gives the range error. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so a detour through floating point would change it.
  const Case cases[] = {
      {"0", 0, Outcome::kOk},
      {"000123", 123, Outcome::kOk},
      {"9007199254740993", 9007199254740993ull, Outcome::kOk},
      {"18446744073709551615", kMax, Outcome::kOk},
      {"018446744073709551615", kMax, Outcome::kOk},
      {"18446744073709551616", kMax, Outcome::kRange},
      {"99999999999999999999", kMax, Outcome::kRange},
      {"99999999999999999999x", kMax, Outcome::kRange},  // overflow met before the "x"
      {"12x99999999999999999999", 0, Outcome::kSyntax},
      {"", 0, Outcome::kSyntax},
      {"-1", 0, Outcome::kSyntax},
      {"+1", 0, Outcome::kSyntax},
      {"0x10", 0, Outcome::kSyntax},
      {"1_000", 0, Outcome::kSyntax},
      {"1 000", 0, Outcome::kSyntax},
      {"１２", 0, Outcome::kSyntax},  // full-width digits
  };
  for (const auto& c : cases) {
    auto r = statfile::parseCounter(c.in);
    EXPECT_EQ(r.value, c.value) << c.in;
    switch (c.want) {
      case Outcome::kOk:
        EXPECT_FALSE(r.error) << c.in;
        break;
      case Outcome::kSyntax:
        // Has to be an ASSERT: the next line dereferences the error, which is valid only when one
        // is set.
        ASSERT_TRUE(r.error) << c.in;
        EXPECT_NE(r.error->find("invalid syntax"), std::string::npos) << *r.error;
        break;
      case Outcome::kRange:
        ASSERT_TRUE(r.error) << c.in;
        EXPECT_NE(r.error->find("value out of range"), std::string::npos) << *r.error;
        break;
    }
  }
}

// A /sys/class/net look-alike in a fresh temporary folder.
class StatFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  // Creates missing parent folders, so a test can name a file at any depth. The stream is a
  // temporary, closed at the end of its statement, so the content is in place before a reader
  // opens the file.
  void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  void stat(const std::string& tap, const std::string& counter, const std::string& content) {
    write(root_ / tap / "statistics" / counter, content);
  }

  testkit::TempDir dir_{"vux-statfile"};
  // The root sits one level below the temporary folder, so ".." from it lands in a place the test
  // owns and can plant files in. `dir_` must stay declared first, as these initialisers use it.
  const fs::path top_ = dir_.path(), root_ = top_ / "net";
};

TEST_F(StatFixture, ReadsWholeFileTrimmedAndParsed) {
  struct Case {
    std::string content;
    uint64_t value;
    Outcome want;
  };
  const Case cases[] = {
      {"0\n", 0, Outcome::kOk},
      {"1000\n", 1000, Outcome::kOk},
      {"  77 \n", 77, Outcome::kOk},
      {"9007199254740993\n", 9007199254740993ull, Outcome::kOk},
      {"18446744073709551615\n", kMax, Outcome::kOk},
      {"18446744073709551616\n", kMax, Outcome::kRange},
      {"-5\n", 0, Outcome::kSyntax},
      {"+5\n", 0, Outcome::kSyntax},
      {"0x1f\n", 0, Outcome::kSyntax},
      {"1_0\n", 0, Outcome::kSyntax},
      {"1 0\n", 0, Outcome::kSyntax},
      {"", 0, Outcome::kSyntax},
      {" \n\t", 0, Outcome::kSyntax},
      {std::string(300, '0') + "12\n", 12, Outcome::kOk},  // longer than one read
  };
  int i = 0;
  for (const auto& c : cases) {
    // A tap of its own for each case keeps one case's file from serving another.
    const std::string tap = "tapfix-" + std::to_string(i++);
    stat(tap, "rx_bytes", c.content);
    auto r = readTapCounter(tap, "rx_bytes", root_.string());
    EXPECT_EQ(r.value, c.value) << c.content;
    EXPECT_EQ(r.error.has_value(), c.want != Outcome::kOk) << c.content;
  }
}

TEST_F(StatFixture, MissingInterfaceOrFileIsAReadError) {
  stat("tapok-0", "rx_bytes", "5\n");
  // The first pair lacks the whole interface folder, the second only the counter file; both must
  // surface as the same open error.
  for (auto [tap, counter] : {std::pair{"tapgone-0", "rx_bytes"}, {"tapok-0", "tx_packets"}}) {
    auto r = readTapCounter(tap, counter, root_.string());
    EXPECT_EQ(r.value, 0u);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("No such file"), std::string::npos) << *r.error;
  }
  // A folder where the file should be cannot be read either.
  fs::create_directories(root_ / "tapdir-0" / "statistics" / "rx_bytes");
  // Linux lets a folder be opened read-only and fails the read instead, so this reaches the read
  // error rather than the open error.
  auto r = readTapCounter("tapdir-0", "rx_bytes", root_.string());
  EXPECT_EQ(r.value, 0u);
  EXPECT_TRUE(r.error);
}

TEST_F(StatFixture, HostileTapNamesNeverLeaveTheInterfaceFolder) {
  // Files a crafted name would reach if it were joined and cleaned blindly.
  write(top_ / "statistics" / "rx_bytes", "666\n");
  // Reached by "." or an empty name, while ".." and "tapok-0/../.." lead to the file one level up.
  write(root_ / "statistics" / "rx_bytes", "666\n");
  write(top_ / "x" / "statistics" / "rx_bytes", "666\n");
  stat("tapok-0", "rx_bytes", "1\n");
  for (std::string tap : {"..", ".", "", "../x", "tapok-0/../..", "a:b", "tap 0"}) {
    auto r = readTapCounter(tap, "rx_bytes", root_.string());
    EXPECT_EQ(r.value, 0u) << tap;
    EXPECT_TRUE(r.error) << tap;
  }
  // Shows that the tree itself is readable, so the zeros above come from the refused names.
  EXPECT_EQ(readTapCounter("tapok-0", "rx_bytes", root_.string()).value, 1u);
}

// The opened-folder reader must agree with readTapCounter on every file, including the
// ones it hands back to it: a content longer than its buffer, a missing file or folder,
// a folder where the file should be, refused names, a counter name that leaves the folder.
TEST_F(StatFixture, OpenedFolderReadsAgreeWithReadTapCounter) {
  stat("tapf-0", "rx_bytes", "1000\n");
  stat("tapf-0", "rx_packets", " 7 \n");
  stat("tapf-0", "tx_bytes", "18446744073709551616\n");
  stat("tapf-0", "tx_packets", "x\n");
  // At 303 bytes this fills the 64-byte buffer, which makes the folder reader start over through
  // readTapCounter; the answer is still 12.
  stat("tapf-0", "rx_errors", std::string(300, '0') + "12\n");
  stat("tapf-0", "rx_dropped", "");
  fs::create_directories(root_ / "tapf-0" / "statistics" / "rx_frame");
  write(root_ / "tapf-0" / "statistics" / "rx_bytes2", "5\n");
  write(root_ / "tapf-0" / "rx_bytes", "666\n");
  stat("tapg-0", "rx_bytes", "1\n");
  const std::pair<std::string, std::string> reads[] = {
      {"tapf-0", "rx_bytes"},
      {"tapf-0", "rx_packets"},
      {"tapf-0", "tx_bytes"},
      {"tapf-0", "tx_packets"},
      {"tapf-0", "rx_errors"},
      {"tapf-0", "rx_dropped"},
      {"tapf-0", "rx_frame"},
      {"tapf-0", "missing"},
      {"tapf-0", "../rx_bytes"},
      {"tapf-0", ".."},
      {"tapf-0", ""},
      {"tapgone-0", "rx_bytes"},
      {"..", "rx_bytes"},
      {"tapg-0/..", "rx_bytes"},
      {"", "rx_bytes"},
      {"tapg-0", "rx_bytes"},
  };
  // Found by path, and relative to the opened root as a scrape does.
  const int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (const auto& [tap, counter] : reads) {
    const CounterRead want = readTapCounter(tap, counter, root_.string());
    // -1 makes the folder open by its path, `rootFd` by openat.
    for (int fd : {-1, rootFd}) {
      const CounterRead got = TapStatFolder(tap, root_.string(), fd).read(counter);
      EXPECT_EQ(got.value, want.value) << tap << " " << counter << " " << fd;
      // Compares whole error texts, not just their presence, so a change to the wording in one
      // reader must reach the other.
      EXPECT_EQ(got.error, want.error) << tap << " " << counter << " " << fd;
    }
  }
  ::close(rootFd);
  // One folder serves several reads.
  const TapStatFolder folder("tapf-0", root_.string());
  EXPECT_EQ(folder.read("rx_bytes").value, 1000u);
  EXPECT_EQ(folder.read("rx_packets").value, 7u);
  EXPECT_EQ(folder.read("rx_errors").value, 12u);
}

// Which interface has a name now: <root>/<tap>/ifindex, found by path or relative to the
// opened root, the same either way. Anything but a positive number is no index.
TEST_F(StatFixture, InterfaceIndexReadsAPositiveNumberOnly) {
  // 4294967295 has the full ten digits of a 32-bit number. The "tapi-6" text would parse as 1, but
  // its 42 bytes fill the 32-byte buffer, so it counts as no index; counters, by contrast, accept
  // such long zero padding.
  struct Case {
    std::string tap, content;
    uint64_t want;  // 0: an error
  } cases[] = {
      {"tapi-0", "7\n", 7},
      {"tapi-1", " 4294967295 \n", 4294967295u},
      {"tapi-2", "0\n", 0},
      {"tapi-3", "-1\n", 0},
      {"tapi-4", "", 0},
      {"tapi-5", "12x\n", 0},
      {"tapi-6", std::string(40, '0') + "1\n", 0},  // longer than any index
  };
  for (const auto& c : cases) write(root_ / c.tap / "ifindex", c.content);
  write(top_ / "ifindex", "9\n");  // what ".." would reach
  fs::create_directories(root_ / "tapdir-0" / "ifindex");
  // These names join after the files are written, so none gets an ifindex file from the loop
  // above. Their empty content is not used.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (std::string tap : {"tapgone-0", "tapdir-0", "..", ".", "", "tapi-0/..", "a:b"}) {
    all.push_back({tap, "", 0});
  }
  const int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (const auto& c : all) {
    for (int fd : {-1, rootFd}) {
      const Result<uint64_t> got = readInterfaceIndex(c.tap, root_.string(), fd);
      EXPECT_EQ(got.ok(), c.want != 0) << c.tap << " " << fd;
      if (got.ok()) {
        EXPECT_EQ(*got, c.want) << c.tap << " " << fd;
      }
    }
  }
  ::close(rootFd);
}

TEST(ReadTapCounter, RealLoopbackStatisticsRead) {
  if (!fs::exists("/sys/class/net/lo/statistics/rx_bytes")) GTEST_SKIP() << "no sysfs";
  auto r = readTapCounter("lo", "rx_bytes");
  // The streamed text is evaluated only when the check fails, so the error is dereferenced only if
  // it is set.
  EXPECT_FALSE(r.error) << *r.error;
  const Result<uint64_t> index = readInterfaceIndex("lo");
  EXPECT_TRUE(index.ok()) << index.error();
}

// The kernel's answer by name is the number its sysfs file holds; a name it does not know
// or a refused one is an error.
TEST(AskInterfaceIndex, AgreesWithTheFileAndRefusesWhatItCannotFind) {
  if (!fs::exists("/sys/class/net/lo/ifindex")) GTEST_SKIP() << "no sysfs";
  // Interface ioctls work on a socket of any family, so a local one is enough and no network
  // access is needed.
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    const Result<uint64_t> file = readInterfaceIndex(name), asked = askInterfaceIndex(sock, name);
    ASSERT_TRUE(file.ok() && asked.ok()) << name << ": " << file.error() << asked.error();
    EXPECT_EQ(*asked, *file) << name;
  }
  // "tapnosuch-0" is well formed and gets as far as the kernel. Sixteen characters are one too
  // many: `ifr_name` has 16 bytes and needs one for the NUL.
  for (const std::string& tap :
       std::vector<std::string>{"tapnosuch-0", "", "..", "a/b", "tap 0", std::string(16, 't')}) {
    EXPECT_FALSE(askInterfaceIndex(sock, tap).ok()) << tap;
  }
  ::close(sock);
  // A valid name on a bad descriptor, so the error comes from the ioctl itself.
  EXPECT_FALSE(askInterfaceIndex(-1, "lo").ok());
}

}  // namespace
}  // namespace vux
