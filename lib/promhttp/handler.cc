#include "promhttp/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "memory/heap.h"
#include "promhttp/gzip.h"
#include "promhttp/negotiate.h"

namespace vux::promhttp {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The handler's own families: scrapes by status code and scrapes in flight.
class ScrapeMetrics : public prom::Collector {
 public:
  ScrapeMetrics()
      : requests_(prom::Desc::make("promhttp_metric_handler_requests_total",
                                   "Total number of scrapes by HTTP status code.", {"code"})),
        inFlight_(prom::Desc::make("promhttp_metric_handler_requests_in_flight",
                                   "Current number of scrapes being served.", {})) {
    for (int code : {200, 500, 503}) counts_[code] = {0, nowMs()};
  }

  void describe(std::vector<prom::DescPtr>& out) const override {
    out.push_back(requests_);
    out.push_back(inFlight_);
  }

  void collect(prom::MetricSink& out) const override {
    std::map<int, Series> counts;
    {
      std::lock_guard lock(mu_);
      counts = counts_;
    }
    for (const auto& [code, s] : counts) {
      auto m = prom::newConstMetric(requests_, prom::MetricType::kCounter,
                                    static_cast<double>(s.count), {std::to_string(code)});
      if (m.ok()) m->createdTimestampMs = s.createdMs;
      out.send(std::move(m));
    }
    out.send(prom::newConstMetric(inFlight_, prom::MetricType::kGauge,
                                  static_cast<double>(inFlightCount_.load()), {}));
  }

  void begin() { ++inFlightCount_; }
  // A reply that failed without a status: out of flight, not counted. Both return whether
  // it was the last scrape in flight.
  bool abandon() { return --inFlightCount_ == 0; }
  bool end(int status) {
    const bool last = --inFlightCount_ == 0;
    std::lock_guard lock(mu_);
    auto [it, fresh] = counts_.try_emplace(status, Series{0, nowMs()});
    ++it->second.count;
    return last;
  }

  // Whether `family` is one of these two.
  bool owns(const prom::MetricFamily& family) const {
    return family.name == requests_->fqName() || family.name == inFlight_->fqName();
  }

  // The two families as they stand now, in the gathering's shape: a reply that shares
  // another scrape's gathering still shows the counts of its own moment.
  prom::MetricFamily family(const std::string& name) const {
    struct Sink : prom::MetricSink {
      void send(prom::MetricOrError sample) override {
        if (sample.ok()) metrics.push_back(std::move(*sample));
      }
      std::vector<prom::Metric> metrics;
    } sink;
    collect(sink);
    const bool requests = name == requests_->fqName();
    prom::MetricFamily out{.name = name,
                           .help = requests ? requests_->help() : inFlight_->help(),
                           .type = requests ? prom::MetricType::kCounter : prom::MetricType::kGauge,
                           .metrics = {}};
    for (auto& m : sink.metrics) {
      if (m.desc->fqName() == name) out.metrics.push_back(std::move(m));
    }
    // By the code's text, as the gathering sorts label values.
    std::sort(out.metrics.begin(), out.metrics.end(), [](const auto& a, const auto& b) {
      return a.labelValues.empty() || b.labelValues.empty()
                 ? false
                 : a.labelValues[0].view() < b.labelValues[0].view();
    });
    return out;
  }

 private:
  struct Series {
    uint64_t count;
    int64_t createdMs;
  };
  prom::DescPtr requests_, inFlight_;
  mutable std::mutex mu_;  // guards counts_
  std::map<int, Series> counts_;
  std::atomic<int64_t> inFlightCount_{0};
};

class WriterOutput : public prom::Output {
 public:
  explicit WriterOutput(httpd::ResponseWriter& w) : w_(w) {}
  bool write(std::string_view data) override { return w_.write(data); }

 private:
  httpd::ResponseWriter& w_;
};

// One gathering at a time. A scrape that comes while one runs waits for it and shares its
// result rather than starting another: a burst of scrapes costs about one gathering (one
// nft listing, one round of reads) instead of one each, and a scrape whose client leaves
// while it waits stops waiting.
class SharedGathering {
 public:
  explicit SharedGathering(const prom::Registry& registry) : registry_(registry) {}

  // The result, or null when `gone` turned true while waiting for another scrape's
  // gathering. A gathering that failed by an exception fails every scrape that shared it.
  std::shared_ptr<const prom::GatherResult> get(const std::function<bool()>& gone) {
    std::shared_ptr<Round> round;
    bool lead = false;
    {
      std::lock_guard lock(mu_);
      if (!current_) {
        current_ = std::make_shared<Round>();
        lead = true;
      }
      round = current_;
    }
    if (lead) {
      std::shared_ptr<const prom::GatherResult> result;
      std::exception_ptr failure;
      try {
        result = std::make_shared<const prom::GatherResult>(registry_.gather());
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        round->result = result;
        round->failure = failure;
        round->done = true;
        current_.reset();
      }
      done_.notify_all();
      if (failure) std::rethrow_exception(failure);
      return result;
    }
    std::unique_lock lock(mu_);
    // Woken when the round ends; the client is looked at now and then meanwhile.
    while (!round->done) {
      if (gone()) return nullptr;
      done_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (round->failure) std::rethrow_exception(round->failure);
    return round->result;
  }

 private:
  struct Round {
    bool done = false;
    std::shared_ptr<const prom::GatherResult> result;
    std::exception_ptr failure;
  };
  const prom::Registry& registry_;
  std::mutex mu_;  // guards current_ and every Round
  std::condition_variable done_;
  std::shared_ptr<Round> current_;  // the gathering running now, if any
};

// Encodes the gathered families, the scrape families as they stand now.
bool encodeAll(prom::Encoder& encoder, const prom::GatherResult& gathered,
               const ScrapeMetrics& scrapes) {
  for (const auto& family : gathered.families) {
    if (!encoder.encode(scrapes.owns(family) ? scrapes.family(family.name) : family)) {
      return false;
    }
  }
  return true;
}

// Returns the reply's status.
int serve(SharedGathering& gatherings, const ScrapeMetrics& scrapes, const httpd::Request& req,
          httpd::ResponseWriter& w) {
  auto shared = gatherings.get([&w] { return !w.connected(); });
  if (!shared) return 200;  // the client left: no reply, and no status set
  const prom::GatherResult& gathered = *shared;
  if (!gathered.errors.empty()) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setStatus(500);
    w.write("An error has occurred while serving metrics:\n\n" + errorText(gathered.errors) + "\n");
    return 500;
  }
  FormatChoice format = chooseFormat(req.header ? req.header("Accept") : "");
  Coding coding = chooseCoding(req.header ? req.header("Accept-Encoding") : "");
  w.setHeader("Content-Type", format.contentType);
  if (coding == Coding::kGzip) w.setHeader("Content-Encoding", "gzip");
  w.setStatus(200);
  if (coding == Coding::kGzip) {
    GzipOutput out(w);
    prom::Encoder encoder(format.format, out);
    if (encodeAll(encoder, gathered, scrapes)) out.finish();
  } else {
    WriterOutput out(w);
    prom::Encoder encoder(format.format, out);
    encodeAll(encoder, gathered, scrapes);
  }
  return 200;
}

}  // namespace

std::string errorText(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors[0];
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) text += "\n* " + e;
  return text;
}

httpd::Handler handlerFor(prom::Registry& registry) {
  auto scrapes = std::make_shared<ScrapeMetrics>();
  registry.mustRegister(scrapes);
  auto gatherings = std::make_shared<SharedGathering>(registry);
  return [gatherings, scrapes](const httpd::Request& req, httpd::ResponseWriter& w) {
    scrapes->begin();
    // A client already gone gets no work done for it: counted as a reply that never set a
    // status.
    int status = 200;
    try {
      if (w.connected()) status = serve(*gatherings, *scrapes, req, w);
    } catch (...) {
      // The server ends the connection; the gauge must not keep counting this scrape.
      if (scrapes->abandon()) memory::releaseFreedMemory();
      throw;
    }
    if (scrapes->end(status)) memory::releaseFreedMemory();
  };
}

}  // namespace vux::promhttp
