#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "nft.h"
#include "taps.h"
#include "text/result.h"
#include "uncounted.h"

// Which taps the running domains have, by the exporter's rules (virsh, asked by UUID), but
// with all interface tables asked for in as few virsh runs as the argument size allows,
// run side by side.
namespace vux::transit {

struct Discovery {
  std::vector<DomainTap> taps;
  size_t vms = 0;
  bool partial = false;                 // some domain's interfaces could not be read
  std::vector<std::string> unread;      // the names of those domains
  std::vector<UncountedNic> uncounted;  // interfaces the exporter does not count
};

// A failure has been logged already; its text is the line's.
Result<Discovery> discoverTaps();

// The taps and the chain at once: the two do not depend on each other, and at thousands
// of taps each takes seconds (virsh starting twice, nft printing megabytes).
std::pair<Result<Discovery>, ListedChain> discoverAndList(const Settings& s);

}  // namespace vux::transit
