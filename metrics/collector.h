#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "accounts/accounts.h"
#include "counters/counters.h"
#include "inventory/inventory.h"
#include "prom/prom.h"

// The bandwidth collector: at every scrape it reads the tap list, the kernel's interface
// statistics and the nftables transit counters afresh and turns them into the four
// vux_vm_* counter families. It keeps nothing between scrapes.
namespace vux {

// Where one collector reads from. The daemon uses the defaults; tests bring their own
// tables, statistics folder and nft program.
struct CollectorSources {
  std::string hostname;  // the "host" label of every sample
  const TapCache* taps = &vmTaps;
  const AccountMapping* accounts = &vmAccounts;
  std::string sysClassNet = "/sys/class/net";
  std::string nftProgram = "nft";
  std::chrono::milliseconds nftTimeout = kNftTimeout;
  // A tap's interface index now, 0 when unknown. Unset: asked of the kernel
  // (askInterfaceIndex), which answers for this network namespace, so a statistics folder
  // of a test's own comes with a reader of its own (readInterfaceIndex under it).
  std::function<uint64_t(std::string_view tap)> indexNow = nullptr;
};

// The four statistics of one tap as one scrape read them. `present` is false when its
// rx_bytes could not be read (the interface is gone or unreadable): that tap has no
// samples. Later read errors come with their defined value (0 or 2^64-1). `ifindex` is
// the index of the interface found after them (the collector fills it in), 0 when it
// could not be found or discovery had none to compare it with.
struct TapStats {
  bool present = false;
  uint64_t rxBytes = 0;
  uint64_t rxPackets = 0;
  uint64_t txBytes = 0;
  uint64_t txPackets = 0;
  uint64_t ifindex = 0;
};

// Reads the statistics files of every tap of `taps` under `root` (the folder holding one
// folder per interface, /sys/class/net on a host): one entry per record, in list order;
// the three later files of a tap are read only when its rx_bytes could be.
std::vector<TapStats> readTapStats(const TapCache::List& taps,
                                   std::string_view root = "/sys/class/net");

// Whether a tap that was interface `known` when discovery named its VM is another
// interface `now`: its name was freed and given again, perhaps to another VM. Where either
// could not be read (0) nothing is known, and the tap counts as the same.
constexpr bool replacedSince(uint64_t known, uint64_t now) {
  return known != 0 && now != 0 && known != now;
}

class Collector : public prom::Collector {
 public:
  explicit Collector(CollectorSources sources);

  // Sends the four descriptors, tap families first.
  void describe(std::vector<prom::DescPtr>& out) const override;
  // Reads the taps' statistics and the transit listing (the two overlap), then sends the
  // tap samples and the transit samples; may run in several scrapes at once.
  void collect(prom::MetricSink& out) const override;

  // Building the samples from what a scrape read, without I/O (the tables are looked up
  // in memory). `host` is the label value as published (see labelText).
  // Tap pass: `stats` holds one entry per record of `taps`; a record whose tap was another
  // interface when its statistics were read than when discovery named its VM is skipped.
  void sendTapSamples(const std::string& host, const TapCache::List& taps,
                      const std::vector<TapStats>& stats, prom::MetricSink& out) const;
  // Transit pass over the listing's counters, in listing order. With `indexNow` (a
  // tap's index as found after the listing), a counter whose tap is another interface
  // than the one discovery named its VM for is dropped as if it had no VM.
  using IndexNow = std::function<uint64_t(std::string_view tap)>;
  void sendTransitSamples(const std::string& host, const std::vector<NftCounter>& transit,
                          prom::MetricSink& out, const IndexNow& indexNow = nullptr) const;

  const prom::DescPtr tapBytesTotal;
  const prom::DescPtr tapPacketsTotal;
  const prom::DescPtr transitBytesTotal;
  const prom::DescPtr transitPacketsTotal;

 private:
  // The transit listing; never throws.
  std::vector<NftCounter> listTransit() const;

  const CollectorSources src_;
};

// Builds the collector that start-up registers with the default registry.
std::shared_ptr<Collector> newCollector(CollectorSources sources);

// A label value as it can be published: valid UTF-8 unchanged; each byte that is not
// part of valid UTF-8 written as the four characters "\xNN", so the traffic is still
// counted and different raw names stay different series.
std::string labelText(std::string_view raw);

}  // namespace vux
