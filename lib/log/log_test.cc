#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures what the logger writes through a pipe, read back after the writers are done.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    vux::log::setOutputFd(fds_[1]);
  }
  ~LogCapture() { close(fds_[0]); }
  std::string take() {
    closeWriter();
    return readAll();
  }
  void closeWriter() {
    vux::log::setOutputFd(STDERR_FILENO);
    close(fds_[1]);
  }
  std::string readAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(LogPrefix, LocalDateAndTimeWithSlashesAndColons) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(vux::log::prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(vux::log::prefix(1700000123), "2023/11/14 22:15:23 ");
  setenv("TZ", "EST5", 1);  // local time, not UTC
  tzset();
  EXPECT_EQ(vux::log::prefix(1700000123), "2023/11/14 17:15:23 ");
  unsetenv("TZ");
  tzset();
}

TEST(LogLine, AddsNewlineOnlyWhenMissing) {
  LogCapture capture;
  vux::log::line("one");
  vux::log::line("two\n");
  vux::log::line("");
  vux::log::printf("n={} s={}", 3, "x");
  std::string out = capture.take();
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d one\n)"
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d two\n)"
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \n)"
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d n=3 s=x\n)");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST(LogLine, LinesOfThreadsNeverInterleave) {
  LogCapture capture;
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');  // beyond PIPE_BUF would still be one write
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) vux::log::line(std::to_string(t) + payload);
    });
  }
  std::string out;
  std::thread reader([&] { out = capture.readAll(); });
  for (auto& th : threads) th.join();
  capture.closeWriter();
  reader.join();
  std::istringstream lines(out);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    ++count;
    ASSERT_EQ(l.size(), 20 + 1 + payload.size()) << "interleaved line";
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
