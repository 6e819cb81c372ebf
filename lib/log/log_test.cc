/*
 * Pins down the logger's time prefix, its newline rule and the wholeness of lines written from
 * several threads, reading output back through a capture.
 */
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

#include "testing/toolkit/log_capture.h"
#include "testing/toolkit/toolkit.h"

namespace {

TEST(LogPrefix, LocalDateAndTimeWithSlashesAndColons) {
  {
    vux::testkit::EnvGuard utc("TZ", "UTC");
    // localtime_r() need not look at TZ again by itself, so tzset() follows each change of the
    // variable.
    tzset();
    EXPECT_EQ(vux::log::prefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(vux::log::prefix(1700000123), "2023/11/14 22:15:23 ");
    vux::testkit::EnvGuard est("TZ", "EST5");  // local time, not UTC
    tzset();
    EXPECT_EQ(vux::log::prefix(1700000123), "2023/11/14 17:15:23 ");
  }
  tzset();  // the guards have put TZ back
}

TEST(LogLine, AddsNewlineOnlyWhenMissing) {
  vux::log::Capture capture;
  vux::log::line("one");
  vux::log::line("two\n");
  vux::log::line("");
  vux::log::printf("n={} s={}", 3, "x");
  const std::string out = capture.text();
  // regex_match() has to cover the whole output, so a second newline after "two" would fail; the
  // third pattern is the empty message, a bare prefix.
  std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d one\n)"
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d two\n)"
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \n)"
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d n=3 s=x\n)");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST(LogLine, LinesOfThreadsNeverInterleave) {
  vux::log::Capture capture;
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');  // long lines too must leave in one write
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) vux::log::line(std::to_string(t) + payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(capture.text());
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    ++count;
    // 20 characters of prefix, one digit for the thread and the payload; getline() has dropped the
    // newline.
    ASSERT_EQ(l.size(), 20 + 1 + payload.size()) << "interleaved line";
  }
  // 4 threads times 50 lines.
  EXPECT_EQ(count, 200);
}

}  // namespace
