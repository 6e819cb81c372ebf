// Cost of writing a scrape reply: 100,000 tap counter samples in each exposition format,
// with and without gzip, beside prometheus-cpp's text serializer on the same data; and
// the most reply bytes held at once while streaming, for growing sample counts.
#include <benchmark/benchmark.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

#include "discard_writer.h"
#include "prom/expose.h"
#include "promhttp/gzip.h"

namespace {

using vux::bench::DiscardWriter;
using vux::prom::Format;

// Sizes the shared data set and is also the divisor of each per-sample figure, so code timed
// against it has to encode the families from data() and not a set of another size.
constexpr int kSamples = 100000;

// Two families (bytes, packets) of `n` samples in all, labelled like the daemon's tap
// families: host, tap, vm, account, direction, with counter values of a busy host.
std::vector<vux::prom::MetricFamily> tapFamilies(int n) {
  // The fixed seed makes each run encode the same values, so reply sizes and timings can be
  // compared between runs.
  std::mt19937_64 rng(42);
  std::vector<vux::prom::MetricFamily> fams;
  for (const char* name : {"vux_vm_bytes_total", "vux_vm_packets_total"}) {
    auto d = vux::prom::Desc::make(name, "Total bytes through VM tap interface (all traffic)",
                                   {"host", "tap", "vm", "account", "direction"});
    vux::prom::MetricFamily f{name, d->help(), vux::prom::MetricType::kCounter, {}};
    // Each tap gives rx and tx in both families, four samples in all: n = 1000 makes 250 taps, 2 x
    // 250 x 2 = 1000 samples. An n that isn't a multiple of 4 is rounded down.
    for (int i = 0; i < n / 4; ++i) {
      for (const char* dir : {"rx", "tx"}) {
        double v = static_cast<double>(rng() % 5000000000000ULL);
        // The label values must stand in the order of the names given to Desc::make. Accounts
        // repeat after 977 taps, so tap977 is under acct-0 again.
        auto m = vux::prom::newConstMetric(
            d, vux::prom::MetricType::kCounter, v,
            {"kvm-node-17.dc2.example.net", "tap" + std::to_string(i),
             "vm-" + std::to_string(100000 + i), "acct-" + std::to_string(i % 977), dir});
        f.metrics.push_back(std::move(*m));
      }
    }
    fams.push_back(std::move(f));
  }
  return fams;
}

// Copies the samples into prometheus-cpp's own types, so both serializers get the same names,
// labels and values. Callers do this before they start timing.
std::vector<prometheus::MetricFamily> peerFamilies(const std::vector<vux::prom::MetricFamily>& in) {
  std::vector<prometheus::MetricFamily> out;
  for (const auto& f : in) {
    prometheus::MetricFamily p{f.name, f.help, prometheus::MetricType::Counter, {}};
    for (const auto& m : f.metrics) {
      prometheus::ClientMetric cm;
      for (const vux::prom::Label lp : m.labels()) {
        cm.label.push_back({std::string(lp.name), std::string(lp.value)});
      }
      cm.counter.value = m.value;
      p.metric.push_back(std::move(cm));
    }
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<vux::prom::MetricFamily>& data() {
  // Built on the first call and never freed; later calls return the same families, so no benchmark
  // pays for building them again.
  static auto* fams = new std::vector<vux::prom::MetricFamily>(tapFamilies(kSamples));
  return *fams;
}

// Passes the encoder's writes on and keeps the largest: each write is the encoder's whole
// buffer.
class PeakOutput : public vux::prom::Output {
 public:
  explicit PeakOutput(vux::prom::Output& next) : next_(next) {}
  bool write(std::string_view data) override {
    peak = std::max(peak, data.size());
    // The next output's result goes back unchanged, so the encoder sees a failed write as if this
    // class weren't there.
    return next_.write(data);
  }
  size_t peak = 0;

 private:
  vux::prom::Output& next_;
};

// Encodes the whole reply once; returns the peak buffer size.
size_t encodeReply(Format format, bool gzip, const std::vector<vux::prom::MetricFamily>& fams,
                   DiscardWriter& sink) {
  if (gzip) {
    // Bytes go from the encoder through PeakOutput into gzip and then the sink, so the peak counts
    // text before compression while the sink counts compressed bytes.
    vux::promhttp::GzipOutput out(sink);
    PeakOutput peak(out);
    vux::prom::Encoder e(format, peak);
    for (const auto& f : fams) e.encode(f);
    // Ends the gzip stream, which must happen after the last family so that the sink's count
    // covers the complete reply.
    out.finish();
    return peak.peak;
  }
  PeakOutput peak(sink);
  vux::prom::Encoder e(format, peak);
  for (const auto& f : fams) e.encode(f);
  return peak.peak;
}

void BM_Encode(benchmark::State& state) {
  auto format = static_cast<Format>(state.range(0));
  bool gzip = state.range(1) != 0;
  // One sink serves all iterations and its count only grows, hence the division by the iteration
  // count for reply_bytes.
  DiscardWriter sink;
  for (auto _ : state) encodeReply(format, gzip, data(), sink);
  // kIsRate divides by the elapsed seconds and kInvert flips the result, giving nanoseconds per
  // sample: 10 iterations in 0.5 s are 0.001 / 0.5 = 0.002, inverted 500.
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["reply_bytes"] =
      static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Encode)
    ->ArgNames({"format", "gzip"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_PeerPrometheusCppText(benchmark::State& state) {
  auto peer = peerFamilies(data());
  prometheus::TextSerializer serializer;
  size_t bytes = 0;
  for (auto _ : state) {
    // A new stream for each pass, so the peer's time includes growing a string in memory, which
    // the discarding sink spares the encoder.
    std::ostringstream out;
    serializer.Serialize(out, peer);
    // Overwritten on each pass, so it already is the size of one reply and needs no division.
    bytes = out.tellp();
  }
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PeerPrometheusCppText)->Unit(benchmark::kMillisecond);

template <typename F>
double bestNsPerSample(F&& f) {
  // Starts above any real timing, so the first run replaces it. Keeping the fastest of five drops
  // runs slowed by other work on the machine; a 20 ms run gives 200 ns per sample.
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kSamples);
  }
  return best;
}

void summary() {
  DiscardWriter sink;
  double ours = bestNsPerSample([&] { encodeReply(Format::kText, false, data(), sink); });
  auto peer = peerFamilies(data());
  prometheus::TextSerializer serializer;
  double theirs = bestNsPerSample([&] {
    std::ostringstream out;
    serializer.Serialize(out, peer);
  });
  std::printf(
      "\ntext format, %d samples: vux %.1f ns/sample, prometheus-cpp %.1f ns/sample, "
      "ratio vux/prometheus-cpp %.2f\n",
      kSamples, ours, theirs, ours / theirs);

  // Prometheus asks for the delimited protocol-buffer format whenever native histograms
  // are on, so it should cost what text costs; gzip is what a scrape normally adds.
  for (bool gzip : {false, true}) {
    double text = bestNsPerSample([&] { encodeReply(Format::kText, gzip, data(), sink); });
    double delimited =
        bestNsPerSample([&] { encodeReply(Format::kProtoDelimited, gzip, data(), sink); });
    std::printf("%s: delimited %.1f ns/sample, text %.1f ns/sample, ratio delimited/text %.2f\n",
                gzip ? "with gzip" : "plain", delimited, text, delimited / text);
  }

  std::printf("\npeak reply buffer while streaming (bytes):\n%10s %10s %10s %10s %10s\n", "samples",
              "text", "delimited", "text+gzip", "delim+gzip");
  for (int n : {1000, 10000, 100000, 400000}) {
    // Built anew for each n, since data() has a fixed size; nothing is timed here, only the
    // largest single write is reported.
    auto fams = tapFamilies(n);
    std::printf("%10d %10zu %10zu %10zu %10zu\n", n, encodeReply(Format::kText, false, fams, sink),
                encodeReply(Format::kProtoDelimited, false, fams, sink),
                encodeReply(Format::kText, true, fams, sink),
                encodeReply(Format::kProtoDelimited, true, fams, sink));
  }
  std::printf("(the gathered families themselves are held by the registry's result either way)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever is left for the next check is unknown
  // and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  data();  // build the samples before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
