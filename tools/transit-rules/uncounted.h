#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "findings.h"

// Interfaces of running VMs that the exporter never counts: it reads only interfaces whose
// name begins with "tap", so a NIC that libvirt named itself (vnet0, macvtap0, ...) or that
// has no host device at all is never billed. Pure: nothing here runs a program.
namespace vux::transit {

// One such interface; `interface` is "-" when the NIC has no host device (virsh's word).
struct UncountedNic {
  std::string vm;
  std::string interface;
  bool operator==(const UncountedNic&) const = default;
};

// A finding of kind "uncounted" for each, naming the VM and the interface, with the way out.
std::vector<Finding> uncountedFindings(const std::vector<UncountedNic>& nics);

// The line sync and the hook write for one (they cannot rename it).
std::string uncountedLine(const UncountedNic& nic);

// The finding of kind "no-chain": the chain the exporter reads does not exist, so every
// rule is missing at once.
Finding noChainFinding(const Settings& s);

}  // namespace vux::transit
