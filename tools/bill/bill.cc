#include "bill.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "ledger.h"
#include "plan.h"
#include "text/utf8.h"
#include "timeparse.h"

namespace vux::bill {

namespace {

// A bridge found this close before the period is the last sample before it, as near as
// the raw samples need (the bulk of counters: scraped every 15 s or so).
constexpr int64_t kOverlapMs = 3600000;
// Raw samples are read a chunk at a time.
constexpr int64_t kRawChunkMs = 3600000;
// A regular expression of this many characters at most in one matcher.
constexpr size_t kMaxMatcherChars = 4000;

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

struct Failed {
  std::string text;
  Trouble trouble;
};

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
    if (!added && s.points[0].v > it->second.first)
      it->second = {s.points[0].v, s.label("account")};
  }
  for (const auto& [tl, b] : best) ledger.bridge(tl, b.second, at, b.first, low);
  return {};
}

class Maker {
 public:
  Maker(Store& store, const Request& req, const Progress& progress)
      : store_(store), req_(req), progress_(progress), ledger_(req.from, req.to, req.byVM) {}

  Outcome run() {
    Outcome out;
    if (auto r = bridges(); !r) return failed(r.error());
    const auto parts = chunks(req_.from, req_.to, kRawChunkMs);
    for (size_t i = 0; i < parts.size(); ++i) {
      for (Family f : kFamilies) {
        if (auto r = raw(f, parts[i]); !r) return failed(r.error());
      }
      if (progress_) progress_(static_cast<double>(i + 1) / parts.size(), store_.queries());
    }
    if (ledger_.empty()) {
      out.bill = fail(fmt::format("no samples of {} or {} from {} to {}", kTransitFamily,
                                  kTapFamily, formatTime(req_.from), formatTime(req_.to)));
      out.trouble = Trouble::kNoData;
      return out;
    }
    out.bill = Bill{req_.from, req_.to, req_.byVM, ledger_.rows()};
    return out;
  }

 private:
  Outcome failed(std::string text) {
    Outcome out;
    out.bill = fail(std::move(text));
    out.trouble = Trouble::kStore;
    return out;
  }

  // The last sample of each counter within the overlap before the period.
  Result<void> bridges() {
    const int64_t at = req_.from - 1;
    for (Family f : kFamilies) {
      auto a = store_.instant(
          fmt::format("last_over_time({}[{}])", selector(f, ""), promDuration(kOverlapMs)), at);
      if (!a) return fail(a.error());
      if (auto r = bridgeFrom(ledger_, f, *a, at, at - kOverlapMs, nullptr); !r) return r;
    }
    return {};
  }

  // Counters met for the first time: a sample further back, within the lookback, bridges
  // them; without one they are new.
  Result<void> lookBack(Family f, const std::set<Timeline>& unknown) {
    std::set<std::string> taps;
    for (const auto& tl : unknown) taps.insert(tl.tap);
    const int64_t at = req_.from - 1;
    for (const auto& batch : batches({taps.begin(), taps.end()}, kMaxMatcherChars)) {
      auto a =
          store_.instant(fmt::format("last_over_time({}[{}])", selector(f, matcher("tap", batch)),
                                     promDuration(kLookbackMs)),
                         at);
      if (!a) return fail(a.error());
      if (auto r = bridgeFrom(ledger_, f, *a, at, at - kLookbackMs, &unknown); !r) return r;
    }
    return {};
  }

  struct Sample {
    int64_t t;
    double v;
    const std::string* account;
  };

  // Every raw sample of one family in `c`, timeline by timeline in time order.
  Result<void> raw(Family f, const Chunk& c) {
    auto a = store_.instant(fmt::format("{}[{}]", selector(f, ""), promDuration(c.end - c.start)),
                            c.end - 1);
    if (!a) return fail(a.error());
    std::map<Timeline, std::vector<Sample>> byTimeline;
    for (const Series& s : a->series) {
      auto tl = timelineOf(f, s);
      if (!tl) return fail(tl.error());
      auto& samples = byTimeline[*tl];
      for (const Point& p : s.points) samples.push_back(Sample{p.t, p.v, &s.label("account")});
    }
    std::set<Timeline> unknown;
    for (const auto& [tl, samples] : byTimeline) {
      if (ledger_.state(tl) == nullptr && !lookedBack_.contains(tl)) unknown.insert(tl);
    }
    if (!unknown.empty()) {
      if (auto r = lookBack(f, unknown); !r) return r;
      lookedBack_.insert(unknown.begin(), unknown.end());
    }
    for (auto& [tl, samples] : byTimeline) {
      std::stable_sort(samples.begin(), samples.end(),
                       [](const Sample& x, const Sample& y) { return x.t < y.t; });
      for (const Sample& s : samples) {
        if (auto r = ledger_.add(tl, *s.account, s.t, s.v); !r) return r;
      }
    }
    return {};
  }

  Store& store_;
  const Request& req_;
  const Progress& progress_;
  Ledger ledger_;
  std::set<Timeline> lookedBack_;
};

}  // namespace

Outcome makeBill(Store& store, const Request& request, const Progress& progress) {
  return Maker(store, request, progress).run();
}

}  // namespace vux::bill
