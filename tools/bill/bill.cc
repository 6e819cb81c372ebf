#include "bill.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "ledger.h"
#include "plan.h"
#include "text/utf8.h"
#include "timeparse.h"

namespace vux::bill {

namespace {

// The store's summaries of a chunk: the last value in each 5-minute interval, and
// resets() over the chunk and the overlap before it, which holds the previous sample of
// every counter scraped in the interval before the chunk.
constexpr int64_t kOverlapMs = 3 * kIntervalMs;
// The bridge: the last sample within this before the period.
constexpr int64_t kBridgeMs = 2 * kIntervalMs;
// Chunks are sized for scrapes as frequent as every 10 s.
constexpr int64_t kMinScrapeMs = 10000;
// Points one answer may hold (about 40 bytes of JSON each).
constexpr size_t kMaxPoints = 1000000;
// The first chunk when the bridge found no series.
constexpr int64_t kFirstChunkMs = 12 * kIntervalMs;
// A regular expression of this many characters at most in one matcher.
constexpr size_t kMaxMatcherChars = 4000;
// Taps whose raw samples one query reads at most.
constexpr size_t kMaxRawTaps = 64;

constexpr Family kFamilies[] = {Family::kTransit, Family::kTap};

Result<Timeline> timelineOf(Family f, const Series& s) {
  Timeline tl{f,
              s.label("host"),
              s.label("tap"),
              s.label("vm"),
              s.label("direction"),
              f == Family::kTransit ? s.label("protocol") : std::string()};
  if (tl.direction != "rx" && tl.direction != "tx") {
    return fail(fmt::format("a {} series has direction {}, not rx or tx", familyName(f),
                            text::goQuote(tl.direction)));
  }
  if (f == Family::kTransit && tl.protocol != "v4" && tl.protocol != "v6") {
    return fail(fmt::format("a {} series has protocol {}, not v4 or v6", familyName(f),
                            text::goQuote(tl.protocol)));
  }
  return tl;
}

// Runs the jobs side by side, each on a thread of its own, and waits for all of them. A
// job that throws (out of memory) fails the whole; nothing crosses a thread.
Result<void> together(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::string> errors(jobs.size());
  auto guarded = [&](size_t i) noexcept {
    try {
      jobs[i]();
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  try {
    for (size_t i = 1; i < jobs.size(); ++i) threads.emplace_back(guarded, i);
  } catch (const std::exception& e) {
    errors[0] = std::string("cannot start a thread: ") + e.what();
  }
  if (!jobs.empty() && errors[0].empty()) guarded(0);
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) return fail(e);
  }
  return {};
}

// Sets each timeline's bridge from an answer of last_over_time before the period: of
// several series of one timeline (an account change just before), the highest value is
// the latest.
Result<void> bridgeFrom(Ledger& ledger, Family f, const Answer& a, int64_t at, int64_t low,
                        const std::set<Timeline>* only) {
  std::map<Timeline, std::pair<double, std::string>> best;
  for (const Series& s : a.series) {
    auto tl = timelineOf(f, s);
    if (!tl) return fail(tl.error());
    if (s.points.empty() || std::isnan(s.points[0].v)) continue;
    if (only != nullptr && !only->contains(*tl)) continue;
    auto [it, added] = best.try_emplace(*tl, s.points[0].v, s.label("account"));
    if (!added && s.points[0].v > it->second.first) {
      it->second = {s.points[0].v, s.label("account")};
    }
  }
  for (const auto& [tl, b] : best) {
    if (auto r = ledger.bridge(tl, b.second, at, b.first, low); !r) return r;
  }
  return {};
}

class Maker {
 public:
  Maker(Store& store, const Request& req, const Progress& progress)
      : store_(store), req_(req), progress_(progress), ledger_(req.from, req.to, req.byVM) {}

  Outcome run() {
    Outcome out;
    if (auto r = bridges(); !r) return failed(r.error());
    for (int64_t start = req_.from; start < req_.to;) {
      // A few chunks asked at once, as many as the points in flight allow.
      const int64_t length = chunkLength();
      std::vector<Chunk> batch;
      for (size_t i = 0; i < chunksAtOnce(length) && start < req_.to; ++i) {
        batch.push_back(Chunk{start, std::min(req_.to, start + length)});
        start = batch.back().end;
      }
      auto sums = summaries(batch);
      if (!sums) return failed(sums.error());
      for (size_t k = 0; k < batch.size(); ++k) {
        for (size_t i = 0; i < 2; ++i) {
          if (auto r = chunk(kFamilies[i], batch[k], (*sums)[k][i]); !r) {
            return failed(r.error());
          }
        }
        if (progress_) {
          progress_(static_cast<double>(batch[k].end - req_.from) /
                        static_cast<double>(req_.to - req_.from),
                    store_.queries());
        }
      }
    }
    if (ledger_.empty()) {
      out.bill = fail(fmt::format("no samples of {} or {} from {} to {}", kTransitFamily,
                                  kTapFamily, formatTime(req_.from), formatTime(req_.to)));
      out.trouble = Trouble::kNoData;
      return out;
    }
    out.bill = Bill{req_.from, req_.to, req_.byVM, ledger_.rows()};
    out.stats = stats();
    return out;
  }

  Stats stats() const {
    return Stats{store_.queries(), store_.bytesRead(), rawReads_, ledger_.timelines()};
  }

 private:
  Outcome failed(std::string text) {
    Outcome out;
    out.bill = fail(std::move(text));
    out.trouble = Trouble::kStore;
    out.stats = stats();
    return out;
  }

  // Sized by the most series of one family seen so far.
  int64_t chunkLength() const {
    // Nothing seen yet (no counter just before the period): an hour first, whatever the
    // fleet's size, and then chunks sized by what it held.
    if (maxSeries_ == 0) return kFirstChunkMs;
    const int64_t bySamples = vux::bill::chunkLength(maxSeries_, kMinScrapeMs, req_.maxSamples);
    const int64_t byPoints =
        vux::bill::chunkLength(maxSeries_, kIntervalMs, kMaxPoints);  // one point per interval
    return std::min(bySamples, byPoints);
  }

  // Chunks of `length` whose summaries may be in flight at once: up to four, while their
  // points stay within twice what one answer may hold.
  size_t chunksAtOnce(int64_t length) const {
    const size_t perChunk =
        std::max<size_t>(1, maxSeries_ * 2 * static_cast<size_t>(length / kIntervalMs));
    return std::clamp<size_t>(2 * kMaxPoints / perChunk, 1, 4);
  }

  // The last sample of each counter just before the period.
  Result<void> bridges() {
    const int64_t at = req_.from - 1;
    for (Family f : kFamilies) {
      auto a = store_.instant(
          fmt::format("last_over_time({}[{}])", selector(f, ""), promDuration(kBridgeMs)), at);
      if (!a) return fail(a.error());
      maxSeries_ = std::max(maxSeries_, a->series.size());
      if (auto r = bridgeFrom(ledger_, f, *a, at, at - kBridgeMs, nullptr); !r) return r;
    }
    return {};
  }

  // Counters met for the first time: a sample further back, within the lookback, bridges
  // them; without one they are new.
  // The last day first, then the rest of the lookback for the counters still unknown,
  // each query within the samples one may read (a counter that had samples there has
  // them all read).
  Result<void> lookBack(Family f, const std::set<Timeline>& unknown) {
    constexpr int64_t kDayMs = 86400000;
    const int64_t bridgeAt = req_.from - 1;
    std::set<Timeline> remaining = unknown;
    for (const auto& [end, range] : {std::pair{req_.from - 1, kDayMs},
                                     std::pair{req_.from - 1 - kDayMs, kLookbackMs - kDayMs}}) {
      std::set<std::string> taps;
      for (const auto& tl : remaining) taps.insert(tl.tap);
      const size_t perQuery = tapsPerQuery(range, kMinScrapeMs, req_.maxSamples);
      for (const auto& batch : batches({taps.begin(), taps.end()}, kMaxMatcherChars, perQuery)) {
        auto a =
            store_.instant(fmt::format("last_over_time({}[{}])", selector(f, matcher("tap", batch)),
                                       promDuration(range)),
                           end);
        if (!a) return fail(a.error());
        if (auto r = bridgeFrom(ledger_, f, *a, bridgeAt, bridgeAt - kLookbackMs, &remaining); !r) {
          return r;
        }
      }
      std::erase_if(remaining, [&](const Timeline& tl) { return ledger_.state(tl) != nullptr; });
      if (remaining.empty()) break;
    }
    lookedBack_.insert(unknown.begin(), unknown.end());
    return {};
  }

  struct Sample {
    int64_t t;
    double v;
    int64_t low;
    const std::string* account;
  };

  // Feeds one counter's samples in time order (its series merged).
  Result<void> feed(const Timeline& tl, std::vector<Sample>& samples) {
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Sample& x, const Sample& y) { return x.t < y.t; });
    for (const Sample& s : samples) {
      if (auto r = ledger_.add(tl, *s.account, s.t, s.v, s.low); !r) return r;
    }
    return {};
  }

  // One family's chunk: the 5-minute last values of every counter, and their raw samples
  // where those do not tell the steps.
  // What the store says of one family's chunk.
  struct Summaries {
    std::optional<Result<Answer>> range;  // last values of the whole 5-minute intervals
    std::optional<Result<Answer>> tail;   // of the period's last, shorter interval
    Result<Answer> resets = fail("not asked");
  };

  // Both families' summaries of `c`, their queries side by side (the stores answer
  // queries in parallel; each answer is decoded on its query's thread).
  Result<std::vector<std::array<Summaries, 2>>> summaries(const std::vector<Chunk>& batch) {
    std::vector<std::array<Summaries, 2>> out(batch.size());
    std::vector<std::function<void()>> jobs;
    for (size_t k = 0; k < batch.size(); ++k) {
      const Chunk c = batch[k];
      const int64_t full = (c.end - c.start) / kIntervalMs * kIntervalMs;
      for (size_t i = 0; i < 2; ++i) {
        const std::string sel = selector(kFamilies[i], "");
        Summaries& x = out[k][i];
        if (full > 0) {
          jobs.emplace_back([this, &x, sel, c, full] {
            x.range =
                store_.range(fmt::format("last_over_time({}[{}])", sel, promDuration(kIntervalMs)),
                             c.start + kIntervalMs - 1, c.start + full - 1, kIntervalMs);
          });
        }
        if (c.start + full < c.end) {
          jobs.emplace_back([this, &x, sel, c, full] {
            x.tail = store_.instant(
                fmt::format("last_over_time({}[{}])", sel, promDuration(c.end - c.start - full)),
                c.end - 1);
          });
        }
        jobs.emplace_back([this, &x, sel, c] {
          x.resets = store_.instant(
              fmt::format("resets({}[{}]) > 0", sel, promDuration(c.end - c.start + kOverlapMs)),
              c.end - 1);
        });
      }
    }
    if (auto r = together(jobs); !r) return fail(r.error());
    return out;
  }

  // One family's chunk: the 5-minute last values of every counter, and their raw samples
  // where those do not tell the steps.
  Result<void> chunk(Family f, const Chunk& c, Summaries& sums) {
    std::vector<Answer> answers;
    if (sums.range) {
      if (!*sums.range) return fail(sums.range->error());
      const Answer& a = **sums.range;
      for (const Series& s : a.series) {
        for (const Point& p : s.points) {
          if ((p.t - (c.start + kIntervalMs - 1)) % kIntervalMs != 0 || p.t < c.start ||
              p.t >= c.end) {
            return fail(fmt::format(
                "the store answered a range query with a point at {} (asked every {} s from {})",
                formatTime(p.t), kIntervalMs / 1000, formatTime(c.start + kIntervalMs - 1)));
          }
        }
      }
      answers.push_back(std::move(**sums.range));
    }
    if (sums.tail) {
      if (!*sums.tail) return fail(sums.tail->error());
      Answer& a = **sums.tail;
      for (Series& s : a.series) {
        for (Point& p : s.points) p.t = c.end - 1;
      }
      answers.push_back(std::move(a));
    }
    Result<Answer>& resets = sums.resets;
    if (!resets) return fail(resets.error());
    std::set<std::vector<std::pair<std::string, std::string>>> reset;
    for (Series& s : resets->series) {
      // resets() drops the name; the rest of the labels name the series.
      reset.insert(std::move(s.labels));
    }

    // Per counter: its series' last values, and what they say.
    struct Seen {
      ChunkView view;
      std::vector<Sample> samples;
      // The series with a value (the period's last interval has its own answer).
      std::set<std::vector<std::pair<std::string, std::string>>> withValues;
    };
    std::map<Timeline, Seen> seen;
    size_t series = 0;
    for (const Answer& a : answers) {
      for (const Series& s : a.series) {
        auto tl = timelineOf(f, s);
        if (!tl) return fail(tl.error());
        Seen& x = seen[*tl];
        std::vector<std::pair<std::string, std::string>> labels;
        for (const auto& l : s.labels) {
          if (l.first != "__name__") labels.push_back(l);
        }
        if (reset.contains(labels)) x.view.reset = true;
        bool any = false;
        for (const Point& p : s.points) {
          if (std::isnan(p.v)) {
            x.view.nan = true;
            continue;
          }
          any = true;
          x.samples.push_back(Sample{p.t, p.v, p.t - kIntervalMs, &s.label("account")});
        }
        if (any) {
          x.view.account = s.label("account");
          x.withValues.insert(labels);
          x.view.seriesWithValues = x.withValues.size();
        }
      }
      series = std::max(series, a.series.size());
    }
    maxSeries_ = std::max(maxSeries_, series);

    std::set<Timeline> unknown;
    for (const auto& [tl, x] : seen) {
      if (ledger_.state(tl) == nullptr && !lookedBack_.contains(tl)) unknown.insert(tl);
    }
    if (!unknown.empty()) {
      if (auto r = lookBack(f, unknown); !r) return r;
    }
    std::vector<Timeline> rawNeeded;
    for (auto& [tl, x] : seen) {
      const TimelineState* state = ledger_.state(tl);
      std::stable_sort(x.samples.begin(), x.samples.end(),
                       [](const Sample& a, const Sample& b) { return a.t < b.t; });
      std::vector<int64_t> times;
      times.reserve(x.samples.size());
      for (const Sample& s : x.samples) times.push_back(s.t);
      x.view.gap = hasGap(
          req_.from, state != nullptr ? std::optional<int64_t>(state->lastT) : std::nullopt, times);
      if (summable(state, x.view, c.start, kOverlapMs)) {
        if (auto r = feed(tl, x.samples); !r) return r;
      } else {
        rawNeeded.push_back(tl);
        ++rawReads_;
      }
    }
    return raw(f, c, rawNeeded);
  }

  // The raw samples of the counters `wanted` (sorted) in `c`, a host and a batch of taps
  // per query.
  Result<void> raw(Family f, const Chunk& c, const std::vector<Timeline>& wanted) {
    std::map<std::string, std::set<std::string>> tapsByHost;
    for (const auto& tl : wanted) tapsByHost[tl.host].insert(tl.tap);
    const std::set<Timeline> want(wanted.begin(), wanted.end());
    for (const auto& [host, tapSet] : tapsByHost) {
      std::vector<std::string> taps(tapSet.begin(), tapSet.end());
      const size_t perQuery =
          std::min(kMaxRawTaps, tapsPerQuery(c.end - c.start, kMinScrapeMs, req_.maxSamples));
      for (const auto& part : batches(taps, kMaxMatcherChars, perQuery)) {
        auto a = store_.instant(
            fmt::format("{}[{}]", selector(f, matcher("host", {host}) + "," + matcher("tap", part)),
                        promDuration(c.end - c.start)),
            c.end - 1);
        if (!a) return fail(a.error());
        std::map<Timeline, std::vector<Sample>> byTimeline;
        for (const Series& s : a->series) {
          auto tl = timelineOf(f, s);
          if (!tl) return fail(tl.error());
          if (!want.contains(*tl)) continue;
          auto& samples = byTimeline[*tl];
          for (const Point& p : s.points) {
            samples.push_back(Sample{p.t, p.v, p.t, &s.label("account")});
          }
        }
        for (auto& [tl, samples] : byTimeline) {
          if (auto r = feed(tl, samples); !r) return r;
        }
      }
    }
    return {};
  }

  Store& store_;
  const Request& req_;
  const Progress& progress_;
  Ledger ledger_;
  std::set<Timeline> lookedBack_;
  size_t maxSeries_ = 0;
  size_t rawReads_ = 0;
};

}  // namespace

Outcome makeBill(Store& store, const Request& request, const Progress& progress) {
  return Maker(store, request, progress).run();
}

}  // namespace vux::bill
