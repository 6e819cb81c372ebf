#include "ledger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vux::bill {
namespace {

constexpr int64_t kFrom = 1'000'000'000'000;  // ms; 5-minute aligned
constexpr int64_t kMin = 60'000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Timeline transit(const std::string& vm = "vm1", const std::string& direction = "rx",
                 const std::string& protocol = "v4", const std::string& host = "h1") {
  return Timeline{Family::kTransit, host, "tap-" + vm, vm, direction, protocol};
}

struct S {
  int64_t t;  // minutes after kFrom (negative: before the period)
  double v;
  std::string account = "acme";
};

// The transit rx bytes billed to each account for one counter's samples, bridged from
// `bridge` when given.
std::map<std::string, double> billOf(const std::vector<S>& samples, const S* bridge = nullptr,
                                     int64_t minutes = 60) {
  Ledger l(kFrom, kFrom + minutes * kMin, false);
  if (bridge != nullptr) {
    EXPECT_TRUE(l.bridge(transit(), bridge->account, kFrom + bridge->t * kMin, bridge->v,
                         kFrom + bridge->t * kMin)
                    .ok());
  }
  for (const S& s : samples) {
    EXPECT_TRUE(l.add(transit(), s.account, kFrom + s.t * kMin, s.v).ok());
  }
  std::map<std::string, double> out;
  for (const Row& r : l.rows()) {
    if (r.direction == "rx") out[r.group.account] = r.transitV4;
  }
  return out;
}

TEST(LedgerTest, StepSums) {
  const S bridge{-1, 1000};
  struct Case {
    const char* name;
    std::vector<S> samples;
    bool bridged;
    std::map<std::string, double> want;
  };
  const std::vector<Case> cases = {
      {"increases from the bridge", {{0, 1100}, {1, 1300}, {2, 1600}}, true, {{"acme", 600}}},
      {"a new counter's first value counts", {{0, 100}, {1, 300}}, false, {{"acme", 300}}},
      {"a reset bills the value after it", {{0, 1100}, {1, 50}, {2, 80}}, true, {{"acme", 180}}},
      {"a reset across the period's start", {{0, 40}, {1, 90}}, true, {{"acme", 90}}},
      {"NaN (staleness markers) is skipped",
       {{0, 1100}, {1, kNaN}, {2, 1500}},
       true,
       {{"acme", 500}}},
      {"a gap is bridged", {{0, 1100}, {40, 9100}}, true, {{"acme", 8100}}},
      {"samples after the period are not billed",
       {{0, 1100}, {59, 1200}, {60, 5000}, {61, 6000}},
       true,
       {{"acme", 200}}},
      {"samples before the period only bridge",
       {{-3, 10}, {-2, 990}, {0, 1100}},
       true,
       {{"acme", 100}}},
      {"a repeated or older sample is skipped",
       {{0, 1100}, {0, 1100}, {1, 1200}},
       true,
       {{"acme", 200}}},
      {"an account change splits the bill at the later sample",
       {{0, 1100}, {1, 1200}, {2, 1500, "globex"}, {3, 1600, "globex"}},
       true,
       {{"acme", 200}, {"globex", 400}}},
      {"the step into the period goes to the later sample's account",
       {{0, 1100, "globex"}},
       true,
       {{"globex", 100}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(billOf(c.samples, c.bridged ? &bridge : nullptr), c.want) << c.name;
  }
}

TEST(LedgerTest, BadValuesAreErrors) {
  for (double v : {-1.0, std::numeric_limits<double>::infinity()}) {
    Ledger l(kFrom, kFrom + kMin, false);
    auto r = l.add(transit(), "acme", kFrom, v);
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_NE(r.error().find("vux_vm_transit_bytes_total{host=\"h1\""), std::string::npos);
  }
}

TEST(LedgerTest, CountersAreKeptApart) {
  // A VM on two hosts (a migration) is summed; v4 and v6, rx and tx, tap and transit apart;
  // a tap that comes back under another VM is a new counter.
  Ledger l(kFrom, kFrom + 60 * kMin, true);
  ASSERT_TRUE(l.add(transit("a", "rx", "v4", "h1"), "acme", kFrom, 100).ok());
  ASSERT_TRUE(l.add(transit("a", "rx", "v4", "h2"), "acme", kFrom + kMin, 30).ok());
  ASSERT_TRUE(l.add(transit("a", "rx", "v6", "h1"), "acme", kFrom, 7).ok());
  ASSERT_TRUE(l.add(transit("a", "tx", "v4", "h1"), "acme", kFrom, 5).ok());
  ASSERT_TRUE(
      l.add(Timeline{Family::kTap, "h1", "tap-a", "a", "rx", ""}, "acme", kFrom, 1000).ok());
  Timeline reused{Family::kTransit, "h1", "tap-a", "b", "rx", "v4"};
  ASSERT_TRUE(l.add(reused, "acme", kFrom + 2 * kMin, 20).ok());
  auto rows = l.rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].group.vm, "a");
  EXPECT_EQ(rows[0].direction, "rx");
  EXPECT_EQ(rows[0].transitV4, 130);
  EXPECT_EQ(rows[0].transitV6, 7);
  EXPECT_EQ(rows[0].tap, 1000);
  EXPECT_EQ(rows[1].direction, "tx");
  EXPECT_EQ(rows[1].transitV4, 5);
  EXPECT_EQ(rows[2].direction, "max");
  EXPECT_EQ(rows[2].transitV4 + rows[2].tap, 0);
  EXPECT_EQ(rows[3].group.vm, "b");
  EXPECT_EQ(rows[3].transitV4, 20);
}

TEST(LedgerTest, Percentile95NearestRank) {
  struct Case {
    std::vector<double> values;
    double want;
  };
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  const std::vector<Case> cases = {
      {{}, 0},
      {{5}, 5},
      {{3, 1, 2}, 3},
      {hundred, 95},
      {twenty, 19},  // rank ceil(19) = 19
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 20},
  };
  for (const Case& c : cases) EXPECT_EQ(percentile95(c.values), c.want) << c.values.size();
}

TEST(LedgerTest, IntervalsOfThePercentile) {
  // 20 intervals of 5 minutes; rx gets 300 B in each interval but one burst of 30000 B, tx
  // a gap of 3 intervals whose step is spread over them; max takes the greater side.
  Ledger l(kFrom, kFrom + 100 * kMin, false);
  ASSERT_TRUE(l.bridge(transit("a", "rx"), "acme", kFrom - 1, 0, kFrom - 1).ok());
  ASSERT_TRUE(l.bridge(transit("a", "tx"), "acme", kFrom - 1, 0, kFrom - 1).ok());
  double rx = 0;
  double tx = 0;
  for (int i = 0; i < 20; ++i) {
    rx += i == 7 ? 30000 : 300;
    ASSERT_TRUE(l.add(transit("a", "rx"), "acme", kFrom + int64_t{i} * 5 * kMin + 1000, rx).ok());
    if (i >= 10 && i <= 11) continue;  // unscraped: the step at 12 covers 10, 11, 12
    tx += i == 12 ? 3 * 600 : 600;
    ASSERT_TRUE(l.add(transit("a", "tx"), "acme", kFrom + int64_t{i} * 5 * kMin + 2000, tx).ok());
  }
  auto rows = l.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].transitV4, 19 * 300 + 30000);
  // Nearest rank 19 of 20: the burst is the 20th, so 1 B/s.
  EXPECT_DOUBLE_EQ(rows[0].p95, 1.0);
  EXPECT_EQ(rows[1].transitV4, 20 * 600);
  EXPECT_DOUBLE_EQ(rows[1].p95, 2.0);
  EXPECT_DOUBLE_EQ(rows[2].p95, 2.0);
}

TEST(LedgerTest, ShortLastInterval) {
  // A period of 7 minutes: the second interval is 2 minutes long, its rate per its length.
  Ledger l(kFrom, kFrom + 7 * kMin, false);
  ASSERT_TRUE(l.add(transit(), "acme", kFrom + 6 * kMin, 240).ok());
  auto rows = l.rows();
  EXPECT_DOUBLE_EQ(rows[0].p95, 2.0);  // 240 B in 120 s; ranks 2 of 2
}

}  // namespace
}  // namespace vux::bill
