#include "promhttp/handler.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "prom/metrics.pb.h"
#include "promhttp/gzip.h"

namespace vux::promhttp {
namespace {

// An in-memory reply. HEAD bodies are counted and dropped as the server's writer does.
class MemoryWriter : public httpd::ResponseWriter {
 public:
  explicit MemoryWriter(bool head = false) : head_(head) {}
  void setStatus(int s) override { status = s; }
  void setHeader(std::string_view name, std::string_view value) override {
    // A header set twice keeps its last value, and header() finds it only under the exact case
    // used here.
    headers[std::string(name)] = std::string(value);
  }
  bool write(std::string_view data) override {
    // Refused calls count too: with refuseAfter at 2 the first two calls succeed, and the third
    // and later ones are refused.
    ++writes;
    if (refuseAfter && writes > *refuseAfter) {
      ++refusedWrites;
      return false;
    }
    if (!head_) body.append(data);
    return true;
  }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    // The marker tells a header that was never set from one set to an empty value.
    return it == headers.end() ? "<none>" : it->second;
  }

  // Starts at 200, so a reply that never sets a status reads as 200 here.
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  int writes = 0, refusedWrites = 0;
  std::optional<int> refuseAfter;

 private:
  bool head_;
};

struct Scrape {
  // An empty accept or acceptEncoding reads the same to the handler as a header not sent, since
  // the lookup in serve() gives an empty view for both.
  std::string accept = {}, acceptEncoding = {}, method = "GET";
};

httpd::Request requestFor(const Scrape& s) {
  httpd::Request r;
  r.method = s.method;
  r.target = r.path = "/metrics";
  std::map<std::string, std::string> fields{{"accept", s.accept},
                                            {"accept-encoding", s.acceptEncoding}};
  r.header = [fields](std::string_view name) -> std::string_view {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = fields.find(lower);
    return it == fields.end() ? std::string_view() : std::string_view(it->second);
  };
  return r;
}

void serve(const httpd::Handler& h, MemoryWriter& w, const Scrape& s = {}) { h(requestFor(s), w); }

// Inflates 8 KiB at a time for as long as inflate returns Z_OK, then requires Z_STREAM_END with no
// input left over. A reply cut before its gzip trailer fails the test, and so does one with bytes
// after it.
std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 + 16 accepts a gzip wrapper only, so a bare zlib stream fails as well.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[8192];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream not complete";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// Runs the given function on each collect(), so a test decides what every gathering gets. Whatever
// the function captures by pointer has to outlive the registry's use of it.
class FuncCollector : public prom::Collector {
 public:
  FuncCollector(std::vector<prom::DescPtr> d, std::function<void(prom::MetricSink&)> f)
      : descs_(std::move(d)), fn_(std::move(f)) {}
  void describe(std::vector<prom::DescPtr>& out) const override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void collect(prom::MetricSink& s) const override { fn_(s); }

 private:
  std::vector<prom::DescPtr> descs_;
  std::function<void(prom::MetricSink&)> fn_;
};

// A registry holding one family of `n` tap samples, sent twice when `duplicate` is set.
void addTaps(prom::Registry& r, int n,
             const std::shared_ptr<std::atomic<bool>>& duplicate = nullptr) {
  // The values sent below follow this label order. The replies print the labels sorted by name
  // instead, with account first.
  auto d =
      prom::Desc::make("vux_vm_bytes_total", "Total bytes through VM tap interface (all traffic)",
                       {"host", "tap", "vm", "account", "direction"});
  r.mustRegister(
      std::make_shared<FuncCollector>(std::vector<prom::DescPtr>{d}, [=](prom::MetricSink& s) {
        // Only the tap name keeps the samples apart as series; the values run up from 1234567.
        for (int i = 0; i < n; ++i) {
          s.send(prom::newConstMetric(d, prom::MetricType::kCounter, 1234567 + i,
                                      {"h1", "tap" + std::to_string(i), "vm1", "acc", "tx"}));
        }
        // Repeats the label values of sample 0. The differing value does not matter: the same name
        // and labels are enough to make the gathering report an error. The flag is read at each
        // gathering, so a test can turn the error off between scrapes.
        if (duplicate && *duplicate) {
          s.send(prom::newConstMetric(d, prom::MetricType::kCounter, 1,
                                      {"h1", "tap0", "vm1", "acc", "tx"}));
        }
      }));
}

TEST(MetricsHandler, FirstScrapeDefaults) {
  prom::Registry r;
  addTaps(r, 1);
  auto h = handlerFor(r);
  MemoryWriter w;
  serve(h, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.header("Content-Encoding"), "<none>");
  // Compared whole, which also fixes the order of families by name. The gauge is 1 because the
  // scrape sees itself in flight, and code 200 is still 0 because this reply is counted only after
  // it is written. All three codes show from the start, since the handler creates their series up
  // front.
  EXPECT_EQ(
      w.body,
      "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
      "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
      "promhttp_metric_handler_requests_in_flight 1\n"
      "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
      "# TYPE promhttp_metric_handler_requests_total counter\n"
      "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
      "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
      "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"
      "# HELP vux_vm_bytes_total Total bytes through VM tap interface (all traffic)\n"
      "# TYPE vux_vm_bytes_total counter\n"
      "vux_vm_bytes_total{account=\"acc\",direction=\"tx\",host=\"h1\",tap=\"tap0\",vm=\"vm1\"} "
      "1.234567e+06\n");
  // By now the first scrape is counted and out of flight, so the gauge is again 1 and not 2.
  MemoryWriter second;
  serve(h, second);
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos);
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

TEST(MetricsHandler, FailedGatheringGivesTheErrorReply) {
  prom::Registry r;
  auto duplicate = std::make_shared<std::atomic<bool>>(true);
  addTaps(r, 2, duplicate);
  auto broken = prom::Desc::make("other", "h", {"k"});
  auto h = handlerFor(r);
  MemoryWriter w;
  // Asking for gzip changes nothing here: the error reply is sent before a format or coding is
  // chosen.
  serve(h, w, {.accept = "", .acceptEncoding = "gzip"});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header("Content-Encoding"), "<none>");
  // A single error appears as its bare text, without the counting line that two or more would get.
  EXPECT_EQ(w.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"vux_vm_bytes_total\" { label:{name:\"account\" value:\"acc\"} "
            "label:{name:\"direction\" value:\"tx\"} label:{name:\"host\" value:\"h1\"} "
            "label:{name:\"tap\" value:\"tap0\"} label:{name:\"vm\" value:\"vm1\"} "
            "counter:{value:1}} was collected before with the same name and label values\n");

  *duplicate = false;
  // The same handler recovers once the repeat is gone. This reply shows the failed scrape under
  // code 500, while its own 200 is yet to be counted.
  MemoryWriter after;
  serve(h, after);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"),
            std::string::npos);
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos);
}

TEST(MetricsHandler, ErrorText) {
  EXPECT_EQ(errorText({"one"}), "one");
  EXPECT_EQ(errorText({"one", "two"}), "2 error(s) occurred:\n* one\n* two");
}

TEST(MetricsHandler, GzipRepliesAcrossScrapes) {
  prom::Registry r;
  addTaps(r, 3000);
  auto h = handlerFor(r);
  MemoryWriter plain;
  serve(h, plain);
  for (int i = 0; i < 3; ++i) {
    MemoryWriter w;
    serve(h, w, {.accept = "", .acceptEncoding = "gzip"});
    EXPECT_EQ(w.header("Content-Encoding"), "gzip");
    EXPECT_LT(w.body.size(), plain.body.size() / 4);
    std::string text = gunzip(w.body);
    // Same reply apart from the scrape counter, which moved on.
    EXPECT_EQ(text.substr(text.find("# HELP vux_vm")),
              plain.body.substr(plain.body.find("# HELP vux_vm")));
  }
  // Sequential scrapes share one compressor.
  size_t before = CompressorPool::shared().created();
  MemoryWriter again;
  serve(h, again, {.accept = "", .acceptEncoding = "gzip"});
  EXPECT_EQ(CompressorPool::shared().created(), before);
}

// Compressors of a burst of concurrent streams do not all stay: a few wait for the next
// streams, which reuse them, and the rest are freed. Each stream's bytes are whole.
TEST(CompressorPool, KeepsAFewIdleAndReusesThem) {
  CompressorPool pool(4);
  std::vector<MemoryWriter> writers(50);
  {
    std::vector<std::unique_ptr<GzipOutput>> burst;
    for (auto& w : writers) burst.push_back(std::make_unique<GzipOutput>(w, pool));
    for (size_t i = 0; i < burst.size(); ++i) {
      EXPECT_TRUE(burst[i]->write("stream " + std::to_string(i)));
      EXPECT_TRUE(burst[i]->finish());
    }
    EXPECT_EQ(pool.created(), 50u);
  }
  EXPECT_EQ(pool.idle(), 4u);
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(gunzip(writers[i].body), "stream " + std::to_string(i));
  }
  for (int i = 0; i < 3; ++i) {
    MemoryWriter w;
    GzipOutput out(w, pool);
    EXPECT_TRUE(out.write("again") && out.finish());
    EXPECT_EQ(gunzip(w.body), "again");
  }
  EXPECT_EQ(pool.created(), 50u);
  EXPECT_EQ(pool.idle(), 4u);
}

TEST(MetricsHandler, DelimitedProtobufCarriesCreatedTimestamps) {
  prom::Registry r;
  addTaps(r, 2);
  auto h = handlerFor(r);
  MemoryWriter w;
  // Protobuf at 0.7 goes ahead of text at 0.3, so the body is a run of messages, each with its
  // length in front.
  serve(h, w,
        {.accept = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"});
  EXPECT_EQ(w.header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(w.body.data()),
                                            static_cast<int>(w.body.size()));
  std::vector<io::prometheus::client::MetricFamily> fams;
  uint32_t size;
  // Each length is a varint. The limit keeps the parser from running into the next message, and
  // PopLimit opens the input again for the next length. At the end of the body ReadVarint32 fails,
  // which ends the loop.
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    ASSERT_TRUE(fams.emplace_back().ParseFromCodedStream(&in));
    in.PopLimit(limit);
  }
  // In name order: the in-flight gauge, the scrape counter and the taps.
  ASSERT_EQ(fams.size(), 3u);
  EXPECT_EQ(fams[1].name(), "promhttp_metric_handler_requests_total");
  // One series each for 200, 500 and 503, though nothing has been counted yet.
  ASSERT_EQ(fams[1].metric_size(), 3);
  for (const auto& m : fams[1].metric()) {
    // A plain lower bound in Unix seconds; a created time left at zero would fail it.
    EXPECT_GT(m.counter().created_timestamp().seconds(), 1600000000) << m.ShortDebugString();
  }
  // The tap samples are sent without a created time, and the field then has to be absent rather
  // than zero.
  EXPECT_FALSE(fams[2].metric(0).counter().has_created_timestamp());
}

TEST(MetricsHandler, StopsWritingWhenTheScraperLeaves) {
  // Plain and gzip replies go out through different outputs, and each has to stop at a refusal by
  // itself.
  for (const char* encoding : {"", "gzip"}) {
    SCOPED_TRACE(encoding);
    prom::Registry r;
    // Large enough that even the compressed reply needs more than two writes; otherwise the
    // refusal would never come.
    addTaps(r, 20000);
    auto h = handlerFor(r);
    MemoryWriter w;
    w.refuseAfter = 2;
    serve(h, w, {.accept = "", .acceptEncoding = encoding});
    EXPECT_EQ(w.refusedWrites, 1);  // nothing more tried after the first refusal
    MemoryWriter next;
    serve(h, next);
    // The status was set before the body began, so a reply cut short still counts as 200.
    EXPECT_NE(next.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
              std::string::npos);
  }
}

// A reply that fails by an exception (say, out of memory while writing) leaves the
// in-flight gauge as it was and counts no status.
TEST(MetricsHandler, FailedReplyLeavesTheGaugeAndCounter) {
  class ThrowingWriter : public MemoryWriter {
   public:
    // Throws at the first piece of the body, when the scrape is already in flight and its status
    // is set.
    bool write(std::string_view) override { throw std::bad_alloc(); }
  };
  prom::Registry r;
  addTaps(r, 1);
  auto h = handlerFor(r);
  ThrowingWriter failing;
  // The handler takes the scrape out of flight and then passes the exception on, so it arrives
  // here.
  EXPECT_THROW(serve(h, failing), std::bad_alloc);
  MemoryWriter next;
  serve(h, next);
  // Counts this scrape alone; it would be 2 if the failed one had stayed in flight.
  EXPECT_NE(next.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos)
      << next.body;
  EXPECT_NE(next.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos);
}

TEST(MetricsHandler, HeadGathersAndSendsHeadersOnly) {
  prom::Registry r;
  addTaps(r, 1);
  auto h = handlerFor(r);
  MemoryWriter w(/*head=*/true);
  // The handler does not look at the method: it gathers and encodes as for GET, and the writer
  // drops the body.
  serve(h, w, {.accept = "", .acceptEncoding = "", .method = "HEAD"});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_TRUE(w.body.empty());
  MemoryWriter next;
  serve(h, next);
  EXPECT_NE(next.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos);
}

// A collector whose first collection waits until released; counts its collections.
struct HeldCollector {
  // Guards calls and released. Tests read calls without it only when no other thread is scraping.
  std::mutex mu;
  // Serves both directions: the collector tells waitHeld() that it has started, and release()
  // tells the collector to go on.
  std::condition_variable cv;
  int calls = 0;
  bool released = false;

  void add(prom::Registry& r) {
    auto d = prom::Desc::make("slow", "h", {});
    // The collector keeps a pointer to this struct, which therefore has to outlive the scrapes of
    // the registry.
    r.mustRegister(std::make_shared<FuncCollector>(
        std::vector<prom::DescPtr>{d}, [this, d](prom::MetricSink& s) {
          std::unique_lock lock(mu);
          // Only the first collection is held, so later scrapes in the same test pass straight
          // through. Waiting lets go of mu, without which release() could not set the flag. After
          // 60 seconds the collection goes on anyway, so a broken test fails instead of hanging.
          if (++calls == 1) {
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
          }
          s.send(prom::newConstMetric(d, prom::MetricType::kGauge, 1, {}));
        }));
  }
  // Once this returns, the first scrape is inside its gathering, so a scrape started now joins
  // that one instead of leading its own.
  void waitHeld() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls >= 1; });
  }
  void release() {
    {
      // Setting the flag under mu keeps the notify from falling between the collector's check and
      // its wait.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// A writer whose client can leave, and which tells how often the handler asked.
class LeavingWriter : public MemoryWriter {
 public:
  bool connected() const override {
    ++asked;
    return !left;
  }
  // Waits until the handler has asked `n` times: it is then waiting, not gathering.
  void waitAsked(int n) const {
    // Polls for up to 6000 times 10 ms, about a minute, and then returns even if the count was not
    // reached.
    for (int i = 0; i < 6000 && asked < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Atomic, like left, because the handler's thread and the test's thread use them at the same
  // time.
  mutable std::atomic<int> asked{0};
  std::atomic<bool> left{false};
};

// A scrape that comes while another gathers shares that gathering: one collection for
// both, each answered and counted as its own, each showing the scrape families of its
// own moment (so the second sees the first still in flight).
TEST(MetricsHandler, OverlappingScrapesShareOneGatheringAndSeeEachOtherInFlight) {
  prom::Registry r;
  HeldCollector held;
  held.add(r);
  auto h = handlerFor(r);
  // The first scrape's reply waits until the second's is done: it stays in flight.
  std::promise<void> secondDone;
  auto secondDoneFuture = secondDone.get_future().share();
  class WaitingWriter : public MemoryWriter {
   public:
    explicit WaitingWriter(std::shared_future<void> f) : f_(std::move(f)) {}
    bool write(std::string_view d) override {
      // Holds up the first body write, when the scrape has its gathering but has not ended. Later
      // writes pass at once, as the future stays ready.
      f_.wait();
      return MemoryWriter::write(d);
    }

   private:
    std::shared_future<void> f_;
  } first(secondDoneFuture);
  LeavingWriter second;
  MemoryWriter after;
  std::thread a([&] { serve(h, first); });
  // Without this wait the second scrape could arrive first and lead the gathering itself.
  held.waitHeld();
  std::thread b([&] {
    serve(h, second);
    // Set only after the whole second reply is done, so the first scrape is in flight throughout
    // it.
    secondDone.set_value();
  });
  // By its second ask the scrape already holds the running round, so the release cannot make it
  // start a gathering of its own.
  second.waitAsked(2);  // asked once on arrival, then while it waits for the gathering
  held.release();
  b.join();
  a.join();
  serve(h, after);
  EXPECT_EQ(held.calls, 2);  // one for the two overlapping scrapes, one for `after`
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(first.body.find("slow 1\n"), std::string::npos) << first.body;
  EXPECT_NE(second.body.find("slow 1\n"), std::string::npos) << second.body;
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_in_flight 2\n"), std::string::npos)
      << second.body;
  // Both overlapping scrapes are counted, though they shared one gathering.
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"),
            std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

// Work for a client that has gone is not done: a scrape whose client left before it
// started gathers nothing, and one whose client leaves while it waits for another's
// gathering stops waiting. Both still count, as replies that never set a status.
TEST(MetricsHandler, ScrapesOfClientsThatLeftDoNoWork) {
  prom::Registry r;
  HeldCollector held;
  held.add(r);
  auto h = handlerFor(r);
  LeavingWriter gone;
  // Set before the scrape starts, so the handler's first ask already fails and no gathering is
  // begun.
  gone.left = true;
  serve(h, gone);
  EXPECT_EQ(held.calls, 0);
  EXPECT_TRUE(gone.body.empty());

  MemoryWriter first;
  LeavingWriter leaving;
  std::thread a([&] { serve(h, first); });
  held.waitHeld();
  std::thread b([&] { serve(h, leaving); });
  leaving.waitAsked(2);
  // The waiting scrape wakes about every 50 ms to ask again, so it notices this without any
  // notify.
  leaving.left = true;
  b.join();  // ends while the gathering is still held
  EXPECT_TRUE(leaving.body.empty());
  held.release();
  a.join();
  // Still the first scrape's collection only; neither client that left caused another.
  EXPECT_EQ(held.calls, 1);
  // The two that left are counted by the time the first is written.
  EXPECT_NE(first.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"),
            std::string::npos)
      << first.body;
  // Sees three: the two that left and the first scrape. Its own reply is not counted yet.
  MemoryWriter after;
  serve(h, after);
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 3\n"),
            std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

// A request kept waiting by the route, as the server holds it: what the route did with it.
// Once the wait ends, the server no longer tells of the client leaving.
class TestWaiting : public httpd::Waiting {
 public:
  void resume(httpd::Step s) override {
    std::lock_guard lock(mu);
    step = std::move(s);
    gone = nullptr;
    ++ended;
  }
  void refuse(int status) override {
    std::lock_guard lock(mu);
    refused = status;
    gone = nullptr;
    ++ended;
  }
  void onGone(std::function<void()> g) override { gone = std::move(g); }
  // Runs the resumed reply's steps into `w`, as the I/O thread does.
  void write(MemoryWriter& w) {
    std::lock_guard lock(mu);
    ASSERT_TRUE(step);
    for (int i = 0; i < 1000 && step(w); ++i) {
    }
    step = nullptr;  // the reply is done with, as the server drops it
  }

  std::mutex mu;
  httpd::Step step;
  std::optional<int> refused;
  int ended = 0;
  std::function<void()> gone;
};

// Served through its starter, a scrape that comes while another gathers waits without a
// thread: it is resumed when the gathering ends, and its reply, made in steps, is the
// same as one made on a thread, in every format and coding. One whose client leaves
// meanwhile is counted at once and never resumed.
TEST(MetricsHandler, ScrapesJoiningAGatheringWaitWithoutAThread) {
  prom::Registry r;
  HeldCollector held;
  held.add(r);
  addTaps(r, 2000);
  httpd::Route route = handlerFor(r);
  ASSERT_TRUE(route.start);
  const Scrape plain, gzip{.accept = "", .acceptEncoding = "gzip"},
      proto{.accept =
                "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                "encoding=delimited"},
      head{.accept = "", .acceptEncoding = "", .method = "HEAD"};
  auto leadRequest = requestFor(plain);
  httpd::Handler lead = route.start(leadRequest, std::make_shared<TestWaiting>());
  ASSERT_TRUE(lead);  // none gathers: this one leads, on a thread
  MemoryWriter first;
  std::thread a([&] { lead(leadRequest, first); });
  held.waitHeld();

  std::vector<Scrape> kinds{plain, gzip, proto, head, plain};
  std::vector<std::shared_ptr<TestWaiting>> waiting;
  for (const auto& kind : kinds) {
    waiting.push_back(std::make_shared<TestWaiting>());
    EXPECT_FALSE(route.start(requestFor(kind), waiting.back()));  // joins: no handler
  }
  ASSERT_TRUE(waiting.back()->gone);
  std::exchange(waiting.back()->gone, nullptr)();  // its client leaves while it waits
  held.release();
  a.join();
  EXPECT_EQ(held.calls, 1);  // one for all that overlapped
  EXPECT_EQ(waiting.back()->ended, 0) << "resumed after its client left";
  for (size_t i = 0; i + 1 < kinds.size(); ++i) {
    ASSERT_EQ(waiting[i]->ended, 1) << i;
    EXPECT_FALSE(waiting[i]->refused) << i;
    MemoryWriter stepped(kinds[i].method == "HEAD");
    waiting[i]->write(stepped);
    MemoryWriter threaded(kinds[i].method == "HEAD");
    serve(route, threaded, kinds[i]);  // the same request on a thread, for comparison
    EXPECT_EQ(stepped.status, 200) << i;
    EXPECT_EQ(stepped.headers, threaded.headers) << i;
    std::string got = stepped.body, want = threaded.body;
    if (kinds[i].acceptEncoding == "gzip") {
      got = gunzip(got);
      want = gunzip(want);
    }
    if (kinds[i].method == "HEAD") {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The same apart from the scrape families, which moved on.
    const size_t from = got.find("slow");
    ASSERT_NE(from, std::string::npos) << i;
    EXPECT_EQ(got.substr(from), want.substr(want.find("slow"))) << i;
  }
  MemoryWriter after;
  serve(route, after);
  // The leader, the four resumed, the one that left, and the four comparisons.
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 10\n"),
            std::string::npos)
      << after.body.substr(0, 2000);
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

// A gathering that never ran (no thread could start for its leader) ends the wait of
// those who joined it with the server's 503; none of them is counted.
TEST(MetricsHandler, JoinersOfAGatheringThatNeverRanAreRefused) {
  prom::Registry r;
  addTaps(r, 1);
  httpd::Route route = handlerFor(r);
  auto joiner = std::make_shared<TestWaiting>();
  {
    httpd::Handler lead = route.start(requestFor({}), std::make_shared<TestWaiting>());
    ASSERT_TRUE(lead);
    EXPECT_FALSE(route.start(requestFor({}), joiner));
  }  // the leader's handler goes without running
  EXPECT_EQ(joiner->refused, 503);
  EXPECT_FALSE(joiner->step);
  MemoryWriter after;
  serve(route, after);
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_total{code=\"503\"} 0\n"),
            std::string::npos);
  EXPECT_NE(after.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
}

}  // namespace
}  // namespace vux::promhttp
