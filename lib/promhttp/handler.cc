#include "promhttp/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "memory/heap.h"
#include "promhttp/gzip.h"
#include "promhttp/negotiate.h"
#include "sync/workers.h"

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

// One scrape in the two families: in flight from its making until its end, then counted
// under its status, or not at all when it failed (the connection ended without a reply).
class ScrapeCount {
 public:
  explicit ScrapeCount(std::shared_ptr<ScrapeMetrics> metrics) : metrics_(std::move(metrics)) {
    metrics_->begin();
  }
  ~ScrapeCount() { end(false); }
  ScrapeCount(const ScrapeCount&) = delete;
  ScrapeCount& operator=(const ScrapeCount&) = delete;

  void setStatus(int status) { status_ = status; }
  void fail() { failed_ = true; }
  // Once only; later calls do nothing. The last scrape in flight hands freed memory back,
  // on this thread when it may block a while (`mayBlock`: not the I/O thread), else on a
  // worker.
  void end(bool mayBlock) {
    if (ended_.exchange(true)) return;
    const bool last = failed_ ? metrics_->abandon() : metrics_->end(status_);
    if (!last) return;
    if (mayBlock || !sharedWorkers().run(memory::releaseFreedMemory)) memory::releaseFreedMemory();
  }

 private:
  const std::shared_ptr<ScrapeMetrics> metrics_;
  std::atomic<int> status_{200};  // a reply that never set a status counts as 200
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
};

// One reply to a gathering, written a piece at a time: the error reply whole, or the
// headers and then one family per step, the scrape families as they stand at that step.
class Reply {
 public:
  Reply(std::shared_ptr<const prom::GatherResult> gathered,
        std::shared_ptr<const ScrapeMetrics> scrapes, FormatChoice format, Coding coding)
      : gathered_(std::move(gathered)),
        scrapes_(std::move(scrapes)),
        format_(std::move(format)),
        coding_(coding) {}

  // Writes the next piece to `w` (the same writer each time); false once the reply is
  // whole or the writer refused it.
  bool step(httpd::ResponseWriter& w) {
    if (!encoder_) return begin(w);
    const auto& families = gathered_->families;
    if (next_ < families.size()) {
      const prom::MetricFamily& family = families[next_++];
      const bool ok =
          encoder_->encode(scrapes_->owns(family) ? scrapes_->family(family.name) : family);
      return ok && (next_ < families.size() || gzip_);
    }
    if (gzip_) gzip_->finish();
    return false;
  }

  int status() const { return status_; }

 private:
  bool begin(httpd::ResponseWriter& w) {
    if (!gathered_->errors.empty()) {
      w.setHeader("Content-Type", "text/plain; charset=utf-8");
      w.setHeader("X-Content-Type-Options", "nosniff");
      w.setStatus(status_ = 500);
      w.write("An error has occurred while serving metrics:\n\n" + errorText(gathered_->errors) +
              "\n");
      return false;
    }
    w.setHeader("Content-Type", format_.contentType);
    if (coding_ == Coding::kGzip) w.setHeader("Content-Encoding", "gzip");
    w.setStatus(status_ = 200);
    if (coding_ == Coding::kGzip) {
      gzip_ = std::make_unique<GzipOutput>(w);
      encoder_ = std::make_unique<prom::Encoder>(format_.format, *gzip_);
    } else {
      plain_ = std::make_unique<WriterOutput>(w);
      encoder_ = std::make_unique<prom::Encoder>(format_.format, *plain_);
    }
    return !gathered_->families.empty() || gzip_;
  }

  const std::shared_ptr<const prom::GatherResult> gathered_;
  const std::shared_ptr<const ScrapeMetrics> scrapes_;
  const FormatChoice format_;
  const Coding coding_;
  int status_ = 200;
  std::unique_ptr<GzipOutput> gzip_;
  std::unique_ptr<WriterOutput> plain_;
  std::unique_ptr<prom::Encoder> encoder_;
  size_t next_ = 0;
};

// One gathering at a time. A scrape that comes while one runs shares its result rather
// than starting another: a burst of scrapes costs about one gathering (one nft listing,
// one round of reads) instead of one each. A scrape served on a thread of its own waits
// on it (and stops waiting when its client leaves); one that joins from the I/O thread
// waits holding no thread, and its reply is resumed when the gathering ends.
class SharedGathering {
 public:
  struct Round {
    bool done = false;
    std::shared_ptr<const prom::GatherResult> result;  // none: the gathering failed
    std::exception_ptr failure;  // why, for the scrapes on threads of their own
    bool noThread = false;       // it never ran: no thread could start for it
    // The scrapes that wait without a thread, called with the round once it is done.
    std::map<uint64_t, std::function<void(const Round&)>> joined;
  };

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
      gather(round);
      if (round->failure) std::rethrow_exception(round->failure);
      return round->result;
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

  // Joins the gathering that runs now: `onDone` is called with its round when it ends,
  // on the thread that gathered. Returns the round and the ticket to leave it by; or,
  // when none runs, a new round (ticket 0) that the caller must gather() or abandon().
  std::pair<std::shared_ptr<Round>, uint64_t> join(std::function<void(const Round&)> onDone) {
    std::lock_guard lock(mu_);
    if (!current_) {
      current_ = std::make_shared<Round>();
      return {current_, 0};
    }
    const uint64_t ticket = ++tickets_;
    current_->joined.emplace(ticket, std::move(onDone));
    return {current_, ticket};
  }

  // A joined scrape whose client left: it is not resumed.
  void leave(const std::shared_ptr<Round>& round, uint64_t ticket) {
    std::lock_guard lock(mu_);
    round->joined.erase(ticket);
  }

  // Gathers for `round` and ends it.
  void gather(const std::shared_ptr<Round>& round) {
    std::shared_ptr<const prom::GatherResult> result;
    std::exception_ptr failure;
    try {
      result = std::make_shared<const prom::GatherResult>(registry_.gather());
    } catch (...) {
      failure = std::current_exception();
    }
    finish(round, std::move(result), failure, false);
  }

  // Ends `round` without gathering: no thread could start for it.
  void abandon(const std::shared_ptr<Round>& round) {
    finish(round, nullptr,
           std::make_exception_ptr(std::runtime_error("no thread for the gathering")), true);
  }

 private:
  void finish(const std::shared_ptr<Round>& round, std::shared_ptr<const prom::GatherResult> result,
              std::exception_ptr failure, bool noThread) {
    std::map<uint64_t, std::function<void(const Round&)>> joined;
    {
      std::lock_guard lock(mu_);
      round->result = std::move(result);
      round->failure = std::move(failure);
      round->noThread = noThread;
      round->done = true;
      if (current_ == round) current_.reset();
      joined.swap(round->joined);
    }
    done_.notify_all();
    // The round no longer changes: its waiters read it without the lock.
    for (auto& [ticket, onDone] : joined) onDone(*round);
  }

  const prom::Registry& registry_;
  std::mutex mu_;  // guards current_, tickets_ and every Round
  std::condition_variable done_;
  std::shared_ptr<Round> current_;  // the gathering running now, if any
  uint64_t tickets_ = 0;
};

FormatChoice formatOf(const httpd::Request& req) {
  return chooseFormat(req.header ? req.header("Accept") : "");
}

Coding codingOf(const httpd::Request& req) {
  return chooseCoding(req.header ? req.header("Accept-Encoding") : "");
}

// Returns the reply's status.
int serve(SharedGathering& gatherings, const std::shared_ptr<ScrapeMetrics>& scrapes,
          const httpd::Request& req, httpd::ResponseWriter& w) {
  auto shared = gatherings.get([&w] { return !w.connected(); });
  if (!shared) return 200;  // the client left: no reply, and no status set
  Reply reply(std::move(shared), scrapes, formatOf(req), codingOf(req));
  while (reply.step(w)) {
  }
  return reply.status();
}

// Leads a gathering from the handler's thread; a gathering the handler never ran (no
// thread could start for it) is ended for those who joined it, and its own scrape is not
// counted.
class Lead {
 public:
  Lead(std::shared_ptr<SharedGathering> gatherings, std::shared_ptr<SharedGathering::Round> round,
       std::shared_ptr<ScrapeCount> scrape)
      : scrape(std::move(scrape)), gatherings_(std::move(gatherings)), round_(std::move(round)) {}
  ~Lead() {
    if (ran_) return;
    scrape->fail();
    gatherings_->abandon(round_);
  }
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;

  const SharedGathering::Round& run() {
    ran_ = true;
    gatherings_->gather(round_);
    return *round_;
  }

  const std::shared_ptr<ScrapeCount> scrape;

 private:
  const std::shared_ptr<SharedGathering> gatherings_;
  const std::shared_ptr<SharedGathering::Round> round_;
  bool ran_ = false;
};

// On the I/O thread: a scrape that comes while a gathering runs joins it and waits without
// a thread; one that comes when none runs gets a handler that gathers on a worker.
httpd::Handler start(const std::shared_ptr<SharedGathering>& gatherings,
                     const std::shared_ptr<ScrapeMetrics>& scrapes, const httpd::Request& req,
                     const std::shared_ptr<httpd::Waiting>& waiting) {
  auto scrape = std::make_shared<ScrapeCount>(scrapes);
  auto onDone = [waiting, scrape, scrapes, format = formatOf(req),
                 coding = codingOf(req)](const SharedGathering::Round& round) {
    if (!round.result) {
      scrape->fail();
      waiting->refuse(round.noThread ? 503 : 0);
      return;
    }
    auto reply = std::make_shared<Reply>(round.result, scrapes, format, coding);
    waiting->resume([reply, scrape](httpd::ResponseWriter& w) {
      const bool more = reply->step(w);
      scrape->setStatus(reply->status());
      return more;
    });
  };
  auto [round, ticket] = gatherings->join(std::move(onDone));
  if (ticket != 0) {
    // A client that leaves while it waits is counted at once, as one that never got a
    // status.
    waiting->onGone([gatherings, round = round, ticket = ticket, scrape] {
      gatherings->leave(round, ticket);
      scrape->end(false);
    });
    return nullptr;
  }
  auto lead = std::make_shared<Lead>(gatherings, round, std::move(scrape));
  return [lead, scrapes](const httpd::Request& r, httpd::ResponseWriter& w) {
    ScrapeCount& scrape = *lead->scrape;
    const SharedGathering::Round& done = lead->run();
    if (!done.result) {
      scrape.fail();
      scrape.end(true);
      std::rethrow_exception(done.failure);  // the server ends the connection
    }
    Reply reply(done.result, scrapes, formatOf(r), codingOf(r));
    while (reply.step(w)) {
    }
    scrape.setStatus(reply.status());
    scrape.end(true);
  };
}

}  // namespace

std::string errorText(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors[0];
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) text += "\n* " + e;
  return text;
}

httpd::Route handlerFor(prom::Registry& registry) {
  auto scrapes = std::make_shared<ScrapeMetrics>();
  registry.mustRegister(scrapes);
  auto gatherings = std::make_shared<SharedGathering>(registry);
  httpd::Handler handler = [gatherings, scrapes](const httpd::Request& req,
                                                 httpd::ResponseWriter& w) {
    ScrapeCount scrape(scrapes);
    // A client already gone gets no work done for it: counted as a reply that never set a
    // status.
    try {
      if (w.connected()) scrape.setStatus(serve(*gatherings, scrapes, req, w));
    } catch (...) {
      // The server ends the connection; the gauge must not keep counting this scrape.
      scrape.fail();
      scrape.end(true);
      throw;
    }
    scrape.end(true);
  };
  httpd::Starter starter = [gatherings, scrapes](const httpd::Request& req,
                                                 const std::shared_ptr<httpd::Waiting>& waiting) {
    return start(gatherings, scrapes, req, waiting);
  };
  return {std::move(handler), std::move(starter)};
}

}  // namespace vux::promhttp
