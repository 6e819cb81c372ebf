#include "metrics/collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sync/workers.h"
#include "text/fd.h"
#include "text/shared_text.h"
#include "text/utf8.h"

namespace vux {

namespace {

const std::vector<std::string> kTapLabels = {"host", "tap", "vm", "account", "direction"};
const std::vector<std::string> kTransitLabels = {"host",    "tap",       "vm",
                                                 "account", "direction", "protocol"};

// Nearest double, ties to even (the conversion the compiler emits is correctly rounded).
double counterValue(uint64_t v) { return static_cast<double>(v); }

// Label values are shared: the host is one text for every sample, and a tap's, VM's and
// account's texts are shared by all of its samples, so a sample holds references only.
void sendCounter(prom::MetricSink& out, const prom::DescPtr& desc, uint64_t value,
                 std::span<const prom::LabelValue> labels) {
  out.send(
      prom::newConstMetricShared(desc, prom::MetricType::kCounter, counterValue(value), labels));
}

}  // namespace

std::string labelText(std::string_view raw) { return text::escapeInvalidUtf8(raw); }

Collector::Collector(CollectorSources sources)
    : tapBytesTotal(prom::Desc::make(
          "vux_vm_bytes_total", "Total bytes through VM tap interface (all traffic)", kTapLabels)),
      tapPacketsTotal(prom::Desc::make("vux_vm_packets_total",
                                       "Total packets through VM tap interface (all traffic)",
                                       kTapLabels)),
      transitBytesTotal(prom::Desc::make(
          "vux_vm_transit_bytes_total",
          "Transit bytes through VM tap interface (internet-only, excludes internal)",
          kTransitLabels)),
      transitPacketsTotal(prom::Desc::make(
          "vux_vm_transit_packets_total",
          "Transit packets through VM tap interface (internet-only, excludes internal)",
          kTransitLabels)),
      src_(std::move(sources)) {}

void Collector::describe(std::vector<prom::DescPtr>& out) const {
  out.push_back(tapBytesTotal);
  out.push_back(tapPacketsTotal);
  out.push_back(transitBytesTotal);
  out.push_back(transitPacketsTotal);
}

std::vector<NftCounter> Collector::listTransit() const {
  try {
    return readNftCounters(src_.nftProgram, src_.nftTimeout);
  } catch (const std::exception&) {  // out of memory: no transit samples this time
    return {};
  }
}

std::vector<TapStats> readTapStats(const TapCache::List& taps, std::string_view root) {
  std::vector<TapStats> out(taps.size());
  // The root is walked once per scrape rather than once per file.
  const Fd rootFd(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; i < taps.size(); ++i) {
    const TapStatFolder folder(taps[i].tap, root, rootFd.get());
    const auto rxBytes = folder.read("rx_bytes");
    if (rxBytes.error) continue;  // the interface is gone or unreadable: no samples
    TapStats& s = out[i];
    s.present = true;
    s.rxBytes = rxBytes.value;
    s.rxPackets = folder.read("rx_packets").value;
    s.txBytes = folder.read("tx_bytes").value;
    s.txPackets = folder.read("tx_packets").value;
  }
  return out;
}

void Collector::collect(prom::MetricSink& out) const {
  // The nftables listing is the slowest read of a scrape and runs in a process of its
  // own, so it is started first on a worker and overlaps the tap reads. Without a thread
  // to spare, it runs here first.
  std::vector<NftCounter> transit;
  TaskGroup lister;
  lister.run([this, &transit] { transit = listTransit(); });

  static const TapCache::List kNoTaps;
  const auto list = src_.taps->getMappings();
  const TapCache::List& taps = list ? *list : kNoTaps;
  std::vector<TapStats> stats = readTapStats(taps, src_.sysClassNet);
  // A tap's index is found after its statistics were read, and after the listing for its
  // rules, which count whatever interface has its name: a VM that started on the name of
  // another since the last discovery shows its new interface's index.
  Fd sock;  // opened at the first question, closed when the scrape's collect ends
  const IndexNow indexNow = src_.indexNow ? src_.indexNow : IndexNow([&](std::string_view tap) {
    if (!sock) sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const Result<uint64_t> index = askInterfaceIndex(sock.get(), tap);
    return index.ok() ? *index : uint64_t{0};
  });
  for (size_t i = 0; i < taps.size(); ++i) {
    if (stats[i].present && taps[i].ifindex != 0) stats[i].ifindex = indexNow(taps[i].tap);
  }
  const std::string host = labelText(src_.hostname);
  sendTapSamples(host, taps, stats, out);
  lister.wait();
  std::unordered_map<std::string_view, uint64_t> indexes;  // once per tap, not per rule
  sendTransitSamples(host, transit, out, [&](std::string_view tap) {
    auto [it, fresh] = indexes.try_emplace(tap, 0);
    if (fresh) it->second = indexNow(tap);
    return it->second;
  });
}

void Collector::sendTapSamples(const std::string& host, const TapCache::List& taps,
                               const std::vector<TapStats>& stats, prom::MetricSink& out) const {
  // The kernel counts on the host's end of the tap: what it receives there the VM sent
  // ("tx"), what it transmits the VM received ("rx").
  // A record whose samples would repeat an earlier record's label values (the same tap and
  // VM listed twice, or two raw names that print alike) is skipped rather than failing the
  // whole scrape; the first one stands.
  std::unordered_set<std::string> tapSeen;
  tapSeen.reserve(taps.size());
  text::TextPool pool;  // host, accounts and directions repeat across taps
  const prom::LabelValue& hostValue = pool.get(host);
  const prom::LabelValue& txValue = pool.get("tx");
  const prom::LabelValue& rxValue = pool.get("rx");
  for (size_t i = 0; i < taps.size() && i < stats.size(); ++i) {
    const TapStats& s = stats[i];
    const TapMapping& m = taps[i];
    // A tap given to a new interface since discovery (a VM stopped, another started on its
    // name) is published under no VM until the next discovery names its VM; its counters
    // keep what they count, so nothing is lost.
    if (!s.present || replacedSince(m.ifindex, s.ifindex)) continue;
    const std::string tap = labelText(m.tap), vm = labelText(m.vm),
                      acct = labelText(src_.accounts->get(m.vm));
    // Lengths first, so that no two different triples give the same key.
    if (!tapSeen.insert(fmt::format("{}:{}:{}{}{}", tap.size(), vm.size(), tap, vm, acct)).second) {
      continue;
    }
    std::array<prom::LabelValue, 5> labels = {hostValue, prom::LabelValue(tap),
                                              prom::LabelValue(vm), pool.get(acct), txValue};
    sendCounter(out, tapBytesTotal, s.rxBytes, labels);
    sendCounter(out, tapPacketsTotal, s.rxPackets, labels);
    labels[4] = rxValue;
    sendCounter(out, tapBytesTotal, s.txBytes, labels);
    sendCounter(out, tapPacketsTotal, s.txPackets, labels);
  }
}

void Collector::sendTransitSamples(const std::string& host, const std::vector<NftCounter>& transit,
                                   prom::MetricSink& out, const IndexNow& indexNow) const {
  // The first counter of a tap/direction/protocol key wins; the key is taken before the
  // VM lookup, so a dropped counter still shadows later ones with its key.
  std::unordered_set<std::string> seen;
  seen.reserve(transit.size());
  // A tap's counters (a rule per direction and protocol) share its tap, VM and account
  // texts; directions, protocols and the host repeat across all.
  text::TextPool pool;
  const prom::LabelValue& hostValue = pool.get(host);
  for (const NftCounter& c : transit) {
    // Keyed by the tap as printed, so two raw names that print alike cannot collide later.
    std::string tap = labelText(c.tap);
    if (!seen.insert(tap + "/" + c.direction + "/" + c.protocol).second) continue;
    const TapMapping owner = src_.taps->getMapping(c.tap);
    const std::string& vm = owner.vm;
    if (vm.empty()) continue;
    // Its rules count whatever interface has the name now: not the VM's if it was replaced.
    if (indexNow && owner.ifindex != 0 && replacedSince(owner.ifindex, indexNow(c.tap))) continue;
    const std::string account = src_.accounts->get(vm);
    const std::array<prom::LabelValue, 6> labels = {hostValue,
                                                    pool.get(tap),
                                                    pool.get(labelText(vm)),
                                                    pool.get(labelText(account)),
                                                    pool.get(c.direction),
                                                    pool.get(c.protocol)};
    sendCounter(out, transitBytesTotal, c.bytes, labels);
    sendCounter(out, transitPacketsTotal, c.packets, labels);
  }
}

std::shared_ptr<Collector> newCollector(CollectorSources sources) {
  return std::make_shared<Collector>(std::move(sources));
}

}  // namespace vux
