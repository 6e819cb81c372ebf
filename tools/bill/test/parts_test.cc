// The pure parts around the ledger: times, query planning, the answer decoder, formats.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decode.h"
#include "format.h"
#include "plan.h"
#include "timeparse.h"

namespace vux::bill {
namespace {

// The first four cases spell one instant, so the case of T and Z and the zone offset must not
// change the result: 19:30 at -04:30 is 00:00 UTC of the next day.
TEST(TimeTest, Parse) {
  struct Case {
    const char* text;
    int64_t want;  // -1: refused
  };
  // The refused texts each break a different rule, such as a day the month lacks, hour 24, a
  // missing zone or a one-digit offset hour. "-5" is not read as Unix seconds, because a minus is
  // neither digit nor dot; it goes down the RFC 3339 path and is too short there.
  const std::vector<Case> cases = {
      {"2026-12-01T00:00:00Z", 1796083200000},
      {"2026-12-01t00:00:00z", 1796083200000},
      {"2026-12-01T01:00:00+01:00", 1796083200000},
      {"2026-11-30T19:30:00-04:30", 1796083200000},
      {"2026-12-01T00:00:00.5Z", 1796083200500},
      {"2026-12-01T00:00:00.250000Z", 1796083200250},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1796083200", 1796083200000},
      {"1796083200.25", 1796083200250},
      {"0", 0},
      {"2026-12-01T00:00:00.2501Z", -1},  // finer than a millisecond
      {"1796083200.0001", -1},
      {"2025-02-29T00:00:00Z", -1},
      {"2026-12-01T24:00:00Z", -1},
      {"2026-12-01T00:00:00", -1},  // no zone
      {"2026-12-01 00:00:00Z", -1},
      {"2026-12-01", -1},
      {"-5", -1},
      {"1796083200.", -1},
      {"", -1},
      {"now", -1},
      {"99999999999999999999", -1},
      {"+2026-12-01T00:00:00Z", -1},
      {"2026-12-01T00:00:00+1:00", -1},
  };
  for (const Case& c : cases) {
    auto got = parseTime(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      // A failed ASSERT leaves the test, so the value below is not read from a failed result.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(TimeTest, Format) {
  EXPECT_EQ(formatTime(1796083200000), "2026-12-01T00:00:00Z");
  EXPECT_EQ(formatTime(1796083200250), "2026-12-01T00:00:00.250Z");
  // Seconds and days round towards the past: -1 ms is second -1 plus 999 ms, and second -1 is the
  // last one of day -1. Rounding towards zero would land in 1970.
  EXPECT_EQ(formatTime(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(apiTime(1796083199999), "1796083199.999");
  EXPECT_EQ(apiTime(-1), "-0.001");
  EXPECT_EQ(promDuration(300000), "300000ms");
  // The round trips cover the epoch, the leap day of a century year (2000-02-29, plus 123 ms) and
  // the last second of year 9999, the highest that parseTime takes as Unix seconds.
  for (int64_t t : {int64_t{0}, int64_t{951782400123}, int64_t{253402300799000}}) {
    EXPECT_EQ(*parseTime(formatTime(t)), t);
  }
}

TEST(PlanTest, Chunks) {
  // The last chunk is cut at the end of the period, so 0 to 700 by 300 leaves 100 for the third.
  auto c = chunks(0, 700, 300);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].start, 600);
  EXPECT_EQ(c[2].end, 700);
  EXPECT_TRUE(chunks(0, 700, 0).empty());
  constexpr int64_t kDay = 86400000;
  EXPECT_EQ(chunkLength(0, 10000, 10000000), kDay);
  // 600 series with a sample every 10 s make 600 * 8640 = 5,184,000 samples a day, below the limit
  // of 10,000,000, so the day is not split.
  EXPECT_EQ(chunkLength(600, 10000, 10000000), kDay);  // 100 VMs: a day
  // 6000 series every 10 s: 10e6 / (6000 * 30) = 55 intervals.
  EXPECT_EQ(chunkLength(6000, 10000, 10000000), 55 * kIntervalMs);
  // One interval alone holds 100,000,000 * 30 samples, far over the limit, so the division gives
  // 0. The floor matters because a length of 0 yields no chunks, as checked above.
  EXPECT_EQ(chunkLength(100000000, 10000, 10000000), kIntervalMs);  // at least one interval
}

TEST(PlanTest, Quoting) {
  EXPECT_EQ(promString("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
  // The explicit length ends the string after the control byte, which must come out as a \x
  // escape.
  EXPECT_EQ(promString(std::string("x\x01", 2)), "\"x\\x01\"");
  EXPECT_EQ(regexQuote("tap.1+(x)|y"), "tap\\.1\\+\\(x\\)\\|y");
  // A single value is matched with = and stays literal, so its dot needs no regex quoting.
  EXPECT_EQ(matcher("tap", {"t.1"}), "tap=\"t.1\"");
  // Several values become one regex, so each is escaped twice: t.1 turns into t\.1 for the regex,
  // then the string literal doubles the backslash.
  EXPECT_EQ(matcher("tap", {"t.1", "t2"}), "tap=~\"t\\\\.1|t2\"");
  // The three values are only 12 characters together, yet a limit of 20 splits them, so the limit
  // counts more than the bare characters.
  auto b = batches({"aaaa", "bbbb", "cccc"}, 20);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 2u);
  EXPECT_EQ(batches({"a-very-long-value"}, 4).size(), 1u);  // never an empty batch
  // The third argument caps the values in a batch: five values at two each need three batches. A
  // cap of 0 still puts one value in each, as the next check shows.
  EXPECT_EQ(batches({"a", "b", "c", "d", "e"}, 1000, 2).size(), 3u);
  EXPECT_EQ(batches({"a", "b"}, 1000, 0).size(), 2u);
  // A day of samples every 10 s, 8 series a tap: 10e6 / (8 * 8640) = 144 taps.
  EXPECT_EQ(tapsPerQuery(86400000, 10000, 10000000), 144u);
  // 31 days hold 267,840 samples a series, so even one tap is over the limit of 1000; the result
  // stays at 1, since 0 taps could never make progress.
  EXPECT_EQ(tapsPerQuery(int64_t{31} * 86400000, 10000, 1000), 1u);
  EXPECT_EQ(selector(Family::kTap, "host=\"h\""), "vux_vm_bytes_total{host=\"h\"}");
}

TEST(PlanTest, Summable) {
  const int64_t start = 10 * kIntervalMs;
  const int64_t overlap = 3 * kIntervalMs;
  TimelineState near;
  near.lastLow = start - kIntervalMs;
  near.account = "acme";
  TimelineState far = near;
  // One millisecond before the overlap window, which reaches back to start - overlap; near lies
  // well inside it.
  far.lastLow = start - overlap - 1;
  TimelineState other = near;
  other.account = "globex";
  // The fields are positional: number of series, account, NaN seen, reset seen, gap seen. The
  // three flags are all bool, so swapping two would still compile.
  ChunkView one{1, "acme", false, false, false};
  struct Case {
    const char* name;
    // Null stands for a counter with no earlier sample.
    const TimelineState* state;
    ChunkView view;
    bool want;
  };
  const std::vector<Case> cases = {
      {"previous sample within the overlap", &near, one, true},
      {"a new counter without resets", nullptr, one, true},
      {"previous sample before the overlap", &far, one, false},
      {"account changed at the chunk's start", &other, one, false},
      {"a reset", &near, {1, "acme", false, true, false}, false},
      {"a new counter with a reset", nullptr, {1, "acme", false, true, false}, false},
      {"two series of one counter", &near, {2, "acme", false, false, false}, false},
      {"a NaN value", &near, {1, "acme", true, false, false}, false},
  };
  // A false result means that the chunk's increase may not be taken as one plain sum, for instance
  // because a reset hides part of it or because the account changed on the way in.
  for (const Case& c : cases) {
    EXPECT_EQ(summable(c.state, c.view, start, overlap), c.want) << c.name;
  }
}

TEST(PlanTest, Gaps) {
  const int64_t from = 1000 * kIntervalMs;
  // A time given by its interval number, counted from the period's start, plus an offset within
  // that interval.
  auto at = [&](int64_t interval, int64_t offset = 0) {
    return from + interval * kIntervalMs + offset;
  };
  struct Case {
    const char* name;
    std::optional<int64_t> previous;
    std::vector<int64_t> times;
    bool want;
  };
  // Gaps are judged by interval numbers, not by distance. In the first case the samples are almost
  // two intervals apart, yet they fall in intervals 0 and 1, so nothing is missing. A bridge at
  // from - 1 counts as interval -1, so a first sample in interval 1 skips interval 0. Without a
  // previous sample, a late start is no gap.
  const std::vector<Case> cases = {
      {"every interval", at(0, 5), {at(1, kIntervalMs - 1), at(2, 7)}, false},
      {"an interval missing", at(0), {at(1), at(3)}, true},
      {"missing before the chunk", at(2), {at(4)}, true},
      {"the bridge and the first interval", from - 1, {at(0, 1)}, false},
      {"the bridge and a later interval", from - 1, {at(1)}, true},
      {"a new counter, late in the period", std::nullopt, {at(40), at(41)}, false},
      {"a new counter with a gap", std::nullopt, {at(40), at(42)}, true},
      {"nothing in the chunk", at(0), {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasGap(from, c.previous, c.times), c.want) << c.name;
  ChunkView gap{1, "acme", false, false, true};
  // A gap alone rules out the plain sum, even for a new counter that would otherwise qualify.
  EXPECT_FALSE(summable(nullptr, gap, from, kIntervalMs));
}

TEST(DecodeTest, Answers) {
  // The times come as an integer, a fraction and an exponent, and all must reach whole
  // milliseconds. The labels arrive unsorted, the second series is empty but still counted, and
  // the unknown stats member must be skipped with its nested values.
  auto a = decodeAnswer(R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{"vm":"a","__name__":"x","account":"acme"},"values":[[1796083200,"10"],
       [1796083215.5,"NaN"],[1.79608323e9,"1e3"]]},
      {"metric":{},"values":[]}]},"warnings":["w"],"stats":{"x":[1,{"y":2}]}})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->warnings, std::vector<std::string>{"w"});
  ASSERT_EQ(a->series.size(), 2u);
  const Series& s = a->series[0];
  EXPECT_EQ(s.labels.front().first, "__name__");  // sorted
  EXPECT_EQ(s.label("vm"), "a");
  // An absent label reads as empty rather than failing.
  EXPECT_EQ(s.label("host"), "");
  ASSERT_EQ(s.points.size(), 3u);
  EXPECT_EQ(s.points[1].t, 1796083215500);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(s.points[1].v));
  EXPECT_EQ(s.points[2].t, 1796083230000);
  EXPECT_EQ(s.points[2].v, 1000);

  // An instant query's single value becomes a series with one point, and 5.25 s becomes 5250 ms.
  auto v = decodeAnswer(
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"b"},"value":[5.25,"+Inf"]}]}})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->series[0].points[0].t, 5250);
  EXPECT_TRUE(std::isinf(v->series[0].points[0].v));

  // An error object decodes successfully, with the failure in its status. Store::post relies on
  // this to report the store's own reason, so callers must check status as well as ok().
  auto e = decodeAnswer(
      R"({"status":"error","errorType":"execution","error":"query processing would load too many samples"})");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->status, "error");
  EXPECT_EQ(e->errorType, "execution");
  EXPECT_EQ(e->error, "query processing would load too many samples");
}

TEST(DecodeTest, Refused) {
  // Among these are a body cut off midway, values of the wrong JSON type, a time too large for a
  // double, times that go backwards, a repeated label and a partial answer. The last one nests
  // 20,000 arrays, which could exhaust the stack of a recursive parser without a depth limit.
  const std::vector<std::string> bodies = {
      "",
      "<html>502 Bad Gateway</html>",
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"2"])",
      R"({"status":"success"})",
      R"({"data":{"resultType":"vector","result":[]}})",
      R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})",
      R"({"status":"success","data":{"resultType":"vector","result":{}}})",
      R"({"status":"success","data":{"resultType":"vector","result":[[]]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":1},"value":[1,"2"]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,2]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":["1","2"]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"2",3]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"x"]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1e400,"1"]}]}})",
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[2,"1"],[1,"2"]]}]}})",
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"x","a":"y"},"value":[1,"2"]}]}})",
      R"({"status":"success","isPartial":true,"data":{"resultType":"vector","result":[]}})",
      R"([{"status":"success"}])",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const auto& b : bodies) {
    auto r = decodeAnswer(b);
    // Either a decoding failure or a status other than success will do. The excerpt keeps the
    // 40,000-character body out of the test's output.
    EXPECT_FALSE(r.ok() && r->status == "success") << b.substr(0, 200);
  }
}

TEST(FormatTest, Outputs) {
  Bill bill;
  bill.from = 1796083200000;
  bill.to = 1798761600000;
  // The numbers are v4, v6 and tap bytes, then the 95th percentile. The outputs derive
  // transit_bytes from the first two: 1000 + 24 = 1024.
  Row rx{{"acme, \"inc\"", "vm1"}, "rx", 1000, 24, 5000, 1.5};
  Row mx{{"acme, \"inc\"", "vm1"}, "max", 0, 0, 0, 2.125};
  bill.rows = {rx, mx};
  // The group has a VM name here, but byVM is still unset, so the JSON must leave it out.
  EXPECT_EQ(render(bill, Format::kJSON),
            "{\"from\":\"2026-12-01T00:00:00Z\",\"to\":\"2027-01-01T00:00:00Z\",\"by\":\"account\","
            "\"rows\":[\n"
            "{\"account\":\"acme, \\\"inc\\\"\",\"direction\":\"rx\",\"transit_bytes\":1024,"
            "\"transit_v4_bytes\":1000,\"transit_v6_bytes\":24,\"tap_bytes\":5000,"
            "\"transit_p95_bytes_per_second\":1.5},\n"
            "{\"account\":\"acme, \\\"inc\\\"\",\"direction\":\"max\",\"transit_bytes\":0,"
            "\"transit_v4_bytes\":0,\"transit_v6_bytes\":0,\"tap_bytes\":0,"
            "\"transit_p95_bytes_per_second\":2.125}\n]}\n");
  bill.byVM = true;
  // The comma and the quotes in the account force CSV quoting with inner quotes doubled, and rows
  // end in CRLF. The same rows now gain a vm column.
  EXPECT_EQ(render(bill, Format::kCSV),
            "account,vm,direction,transit_bytes,transit_v4_bytes,transit_v6_bytes,tap_bytes,"
            "transit_p95_bytes_per_second\r\n"
            "\"acme, \"\"inc\"\"\",vm1,rx,1024,1000,24,5000,1.5\r\n"
            "\"acme, \"\"inc\"\"\",vm1,max,0,0,0,0,2.125\r\n");
  EXPECT_NE(render(bill, Format::kJSON).find("\"vm\":\"vm1\""), std::string::npos);
  const std::string text = render(bill, Format::kText);
  EXPECT_NE(text.find("Bill from 2026-12-01T00:00:00Z to 2027-01-01T00:00:00Z"), std::string::npos);
  EXPECT_NE(text.find("acme, \"inc\"  vm1  rx"), std::string::npos) << text;
  // A label with a line break stays on its row.
  bill.rows[0].group.account = "a\nb";
  // The line break is shown as the four characters \x0a, and the b after them is the label's own
  // last letter.
  EXPECT_NE(render(bill, Format::kText).find("a\\x0ab"), std::string::npos);
}

}  // namespace
}  // namespace vux::bill
