/*
 * Checks the text form of sample values in two ways: a table of exact spellings, and a run over
 * many bit patterns that asks only that each text reads back as the same double.
 */
#include "prom/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vux::prom {
namespace {

struct ValueCase {
  double value;
  const char* text;
};

TEST(FormatValue, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // The borders of plain form are covered from both sides: 999999 stays plain while 1e6 becomes
  // 1e+06, and 0.0001 stays plain while 1e-5 does not.
  const ValueCase cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {2, "2"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1234567, "1.234567e+06"},
      {100000000, "1e+08"},
      {120000, "120000"},
      {123456.7, "123456.7"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0001, "-0.0001"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {static_cast<double>(9007199254740993ULL), "9.007199254740992e+15"},
      {static_cast<double>(18446744073709551615ULL), "1.8446744073709552e+19"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {1.5e-310, "1.5e-310"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatValue(c.value), c.text) << "value " << c.text;
  }
}

// Every finite value written must read back as the same double.
TEST(FormatValue, RoundTrips) {
  // A fixed start makes every run test the same values. It must not be zero, since shifts and xors
  // would then yield zero forever.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double v;
    std::memcpy(&v, &x, sizeof v);
    // Random bits can form NaN or an infinity; NaN would fail the comparison even with itself.
    if (!std::isfinite(v)) continue;
    std::string s = formatValue(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

}  // namespace
}  // namespace vux::prom
