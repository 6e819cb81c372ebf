// One scrape of the bandwidth collector taken apart, so the share of it that is our own
// code (decoding, gathering bookkeeping, encoding) can be told from the share that is the
// kernel's file reads and the nft process. Each part is timed on its own, wall and CPU,
// and reported as the median of several runs:
//
//   sysfs        readTapStats, the collector's own file reads (four counters per tap)
//   index        each tap's interface index asked of the kernel, as the collector asks it
//                to tell whether a tap is still the interface discovery named its VM for
//   nft run      the nft listing command alone, output captured
//   decode       decodeNftListing over that captured output
//   build        the collector's sample building (tap pass and transit pass) over what
//                the three parts above read, into a sink that keeps the samples
//   gather       the collector's whole collection through a registry gather (it repeats
//                the parts above and adds the gathering's checks, merge and sort)
//   encode       the gathered families in the text format, plain and gzip, into a sink
//                that drops the bytes
//
// "ours" = gather - sysfs - index - nft run + encode: everything that is neither a file
// read, the kernel's answer nor the nft process. Its share is taken of gather + encode, the whole
// scrape.
//
//   scrape_parts [-runs N] [-taps-file FILE] [TAP...]
//
// Run it where the taps and the nft chain are (bench/scale.py runs it inside its network
// namespace). Every tap is given a VM (the tap name without its "-N" suffix, "vm-"
// in front) and every VM an account, so no tap or transit rule is dropped for want of
// one. The last line printed is the figures as one JSON object, for scale.py.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "counters/counters.h"
#include "discard_writer.h"
#include "exec/exec.h"
#include "httpd/httpd.h"
#include "inventory/inventory.h"
#include "metrics/collector.h"
#include "prom/expose.h"
#include "prom/prom.h"
#include "promhttp/gzip.h"

namespace {

using vux::bench::DiscardWriter;

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kNftArgs = {"-j",     "list",           "chain",
                                           "bridge", "vux_accounting", "forward"};

// CPU seconds of this process (every thread) plus its waited-for children, so the nft
// child's own work counts towards the parts that run it.
double cpuSeconds() {
  auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self) + seconds(children);
}

struct PartTiming {
  double wallMs = 0;
  double cpuMs = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `part` once to warm caches, then `runs` times, each timed on its own.
PartTiming timePart(int runs, const std::function<void()>& part) {
  part();
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    part();
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpus.push_back((cpuSeconds() - cpu0) * 1e3);
  }
  return {median(walls), median(cpus)};
}

// Takes every piece and keeps only its length, so encoding costs what it costs on a
// reply without a socket's cost on top.
class DiscardOutput : public vux::prom::Output {
 public:
  bool write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  size_t bytes = 0;
};

// Keeps what a collector sends, as a gathering's sink does.
class KeepSamples : public vux::prom::MetricSink {
 public:
  void send(vux::prom::MetricOrError sample) override { samples.push_back(std::move(sample)); }
  std::vector<vux::prom::MetricOrError> samples;
};

// The VM a tap belongs to here: its name without the trailing "-N" interface number, so
// taps "tapb3-0" to "tapb3-7" share the VM "vm-tapb3".
std::string vmOf(const std::string& tap) {
  const size_t dash = tap.rfind('-');
  return "vm-" + tap.substr(0, dash == std::string::npos ? tap.size() : dash);
}

std::vector<std::string> readTapsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "scrape_parts: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<std::string> taps;
  for (std::string tap; in >> tap;) taps.push_back(tap);
  return taps;
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "bench";
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  std::vector<std::string> taps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "-taps-file" && i + 1 < argc) {
      for (auto& tap : readTapsFile(argv[++i])) taps.push_back(std::move(tap));
    } else {
      taps.push_back(arg);
    }
  }

  // The tables as discovery and the account service would have left them, each tap with
  // its interface index.
  vux::TapCache::List mappings;
  auto accounts = std::make_shared<vux::AccountTable>();
  for (const std::string& tap : taps) {
    const std::string vm = vmOf(tap);
    const auto index = vux::readInterfaceIndex(tap);
    mappings.push_back({vm, tap, index.ok() ? *index : 0});
    accounts->emplace(vm, "acct-" + vm);
  }
  vux::TapCache tapTable([&mappings] { return mappings; });
  tapTable.refresh();
  vux::AccountMapping accountTable;
  accountTable.replace(accounts);

  // (1) The collector's file reads; the last result is what (4) builds from.
  std::vector<vux::TapStats> stats;
  const PartTiming sysfs = timePart(runs, [&] { stats = vux::readTapStats(mappings); });
  uint64_t counterSum = 0;
  for (const auto& s : stats) counterSum += s.rxBytes + s.rxPackets + s.txBytes + s.txPackets;

  // (1b) The interface indexes, one question per tap (a scrape asks again after the
  // listing for the taps with transit rules).
  size_t indexed = 0;
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const PartTiming index = timePart(runs, [&] {
    indexed = 0;
    for (const auto& m : mappings) indexed += vux::askInterfaceIndex(sock, m.tap).ok();
  });
  if (sock >= 0) ::close(sock);

  // (2) The nft process alone; its last output is what (3) decodes.
  std::string listing;
  bool nftFailed = false;
  const PartTiming nftRun = timePart(runs, [&] {
    auto result = vux::exec::run("nft", kNftArgs, vux::kNftTimeout);
    nftFailed = result.error.has_value();
    listing = std::move(result.out);
  });
  if (nftFailed) std::fprintf(stderr, "scrape_parts: nft failed; transit figures are empty\n");

  // (3) Decoding only.
  std::vector<vux::NftCounter> transit;
  const PartTiming decode = timePart(runs, [&] {
    auto got = vux::decodeNftListing(listing);
    transit = got ? std::move(got).value() : std::vector<vux::NftCounter>{};
  });
  const size_t transitCounters = transit.size();

  // (4) Building the samples from what (1) and (3) read, as the collector does (every tap
  // still the interface discovery saw).
  for (size_t i = 0; i < stats.size(); ++i) stats[i].ifindex = mappings[i].ifindex;
  const auto bandwidth =
      vux::newCollector({.hostname = hostName(), .taps = &tapTable, .accounts = &accountTable});
  const std::string host = vux::labelText(hostName());
  const PartTiming build = timePart(runs, [&] {
    KeepSamples sink;
    bandwidth->sendTapSamples(host, mappings, stats, sink);
    bandwidth->sendTransitSamples(host, transit, sink);
  });

  // (5) The whole collection through a registry, as a scrape gathers it.
  vux::prom::Registry registry;
  registry.mustRegister(bandwidth);
  vux::prom::GatherResult gathered;
  const PartTiming gather = timePart(runs, [&] { gathered = registry.gather(); });
  if (!gathered.errors.empty()) {
    std::fprintf(stderr, "scrape_parts: gathering failed: %s\n", gathered.errors[0].c_str());
    return 1;
  }
  size_t samples = 0;
  for (const auto& family : gathered.families) samples += family.metrics.size();

  // (6) Encoding what (5) gathered: the text format as is, and behind gzip.
  size_t textBytes = 0, gzipBytes = 0;
  const PartTiming encodeText = timePart(runs, [&] {
    DiscardOutput out;
    vux::prom::Encoder encoder(vux::prom::Format::kText, out);
    for (const auto& family : gathered.families) encoder.encode(family);
    textBytes = out.bytes;
  });
  const PartTiming encodeGzip = timePart(runs, [&] {
    DiscardWriter writer;
    {
      vux::promhttp::GzipOutput out(writer);
      vux::prom::Encoder encoder(vux::prom::Format::kText, out);
      for (const auto& family : gathered.families) encoder.encode(family);
      out.finish();
    }
    gzipBytes = writer.bytes;
  });

  // Medians of separate runs do not add up exactly, so a bookkeeping figure below zero is
  // noise and counts as none.
  const double bookkeeping =
      std::max(0.0, gather.wallMs - sysfs.wallMs - index.wallMs - nftRun.wallMs - decode.wallMs);
  auto share = [&](double encodeMs) {
    const double whole = gather.wallMs + encodeMs;
    return whole > 0 ? 100 * (decode.wallMs + bookkeeping + encodeMs) / whole : 0.0;
  };
  // The same share in CPU time (nft's own CPU included in the whole), which waiting on a
  // busy machine disturbs less than wall time.
  const double bookkeepingCpu =
      std::max(0.0, gather.cpuMs - sysfs.cpuMs - index.cpuMs - nftRun.cpuMs - decode.cpuMs);
  const double wholeCpu = gather.cpuMs + encodeText.cpuMs;
  const double shareCpu =
      wholeCpu > 0 ? 100 * (decode.cpuMs + bookkeepingCpu + encodeText.cpuMs) / wholeCpu : 0.0;

  std::printf(
      "taps %zu (%zu with an index), transit counters %zu, samples %zu, text %zu bytes, gzip %zu "
      "bytes\n",
      taps.size(), indexed, transitCounters, samples, textBytes, gzipBytes);
  std::printf("median of %d runs            wall ms    CPU ms\n", runs);
  auto row = [](const char* name, const PartTiming& t) {
    std::printf("  %-26s %8.2f  %8.2f\n", name, t.wallMs, t.cpuMs);
  };
  row("(1) sysfs, 4 reads per tap", sysfs);
  row("(1b) interface index, 1 per tap", index);
  row("(2) nft run", nftRun);
  row("(3) decode nft listing", decode);
  row("(4) build samples", build);
  row("(5) collect + gather", gather);
  row("(6) encode text", encodeText);
  row("(6) encode text + gzip", encodeGzip);
  std::printf("  gather bookkeeping (5-1-1b-2-3) %6.2f  %8.2f\n", bookkeeping, bookkeepingCpu);
  std::printf(
      "ours (decode + bookkeeping + encode) of the whole scrape: %.1f%% (text), %.1f%% "
      "(gzip), %.1f%% of CPU (text)\n",
      share(encodeText.wallMs), share(encodeGzip.wallMs), shareCpu);
  std::printf(
      "{\"taps\": %zu, \"samples\": %zu, \"sysfs_ms\": %.4f, \"sysfs_cpu_ms\": %.4f, "
      "\"index_ms\": %.4f, \"index_cpu_ms\": %.4f, "
      "\"nft_ms\": %.4f, \"nft_cpu_ms\": %.4f, \"decode_ms\": %.4f, \"decode_cpu_ms\": %.4f, "
      "\"build_ms\": %.4f, \"build_cpu_ms\": %.4f, \"gather_ms\": %.4f, \"gather_cpu_ms\": %.4f, "
      "\"encode_ms\": %.4f, "
      "\"encode_cpu_ms\": %.4f, \"gzip_ms\": %.4f, \"gzip_cpu_ms\": %.4f, "
      "\"bookkeeping_ms\": %.4f, \"ours_share\": %.2f, \"ours_share_gzip\": %.2f, "
      "\"ours_share_cpu\": %.2f, "
      "\"counter_sum\": %llu}\n",
      taps.size(), samples, sysfs.wallMs, sysfs.cpuMs, index.wallMs, index.cpuMs, nftRun.wallMs,
      nftRun.cpuMs, decode.wallMs, decode.cpuMs, build.wallMs, build.cpuMs, gather.wallMs,
      gather.cpuMs, encodeText.wallMs, encodeText.cpuMs, encodeGzip.wallMs, encodeGzip.cpuMs,
      bookkeeping, share(encodeText.wallMs), share(encodeGzip.wallMs), shareCpu,
      static_cast<unsigned long long>(counterSum));
  return 0;
}
