#include "promhttp/handler.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "promhttp/gzip.h"
#include "promhttp/negotiate.h"
#include "sync/heap.h"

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

// Returns the reply's status.
int serve(const prom::Registry& registry, const httpd::Request& req, httpd::ResponseWriter& w) {
  prom::GatherResult gathered = registry.gather();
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
    for (const auto& family : gathered.families) {
      if (!encoder.encode(family)) return 200;
    }
    out.finish();
  } else {
    WriterOutput out(w);
    prom::Encoder encoder(format.format, out);
    for (const auto& family : gathered.families) {
      if (!encoder.encode(family)) return 200;
    }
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
  return [&registry, scrapes](const httpd::Request& req, httpd::ResponseWriter& w) {
    scrapes->begin();
    int status = 0;
    try {
      status = serve(registry, req, w);
    } catch (...) {
      // The server ends the connection; the gauge must not keep counting this scrape.
      if (scrapes->abandon()) releaseFreedMemory();
      throw;
    }
    if (scrapes->end(status)) releaseFreedMemory();
  };
}

}  // namespace vux::promhttp
