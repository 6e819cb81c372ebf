#pragma once

#include <chrono>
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
};

class Collector : public prom::Collector {
 public:
  explicit Collector(CollectorSources sources);

  // Sends the four descriptors, tap families first.
  void describe(std::vector<prom::DescPtr>& out) const override;
  // Tap pass, then transit pass; may run in several scrapes at once.
  void collect(prom::MetricSink& out) const override;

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
