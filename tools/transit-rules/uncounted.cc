/*
 * Words the messages about interfaces the exporter does not count and about a chain that does not
 * exist. uncountedLine() makes the bare sentence, and uncountedFindings() puts the kind in front
 * of it and fills in the finding's fields.
 */
#include "uncounted.h"

#include <fmt/format.h>

#include "text/utf8.h"

namespace vux::transit {

namespace {

// virsh prints "-" for a NIC without a host device (user networking).
std::string describe(const UncountedNic& nic) {
  // An empty name is treated like "-", so the message never quotes an empty interface name.
  if (nic.interface == "-" || nic.interface.empty()) return "an interface without a host device";
  return "interface " + text::goQuote(nic.interface);
}

}  // namespace

std::string uncountedLine(const UncountedNic& nic) {
  return fmt::format(
      "VM {} has {}, which the exporter does not count (it counts only interfaces named "
      "tap...): its traffic is not billed; give the interface <target dev='tap...'/> in the "
      "domain XML",
      text::goQuote(nic.vm), describe(nic));
}

std::vector<Finding> uncountedFindings(const std::vector<UncountedNic>& nics) {
  std::vector<Finding> out;
  for (const auto& nic : nics) {
    Finding f;
    f.kind = FindingKind::kUncounted;
    f.message = "uncounted: " + uncountedLine(nic);
    f.vm = nic.vm;
    // Holds the interface name as given, "-" included, although it is no tap.
    f.tap = nic.interface;
    out.push_back(std::move(f));
  }
  return out;
}

// Leaves vm and tap unset, since the finding concerns the whole chain.
Finding noChainFinding(const Settings& s) {
  Finding f;
  f.kind = FindingKind::kNoChain;
  f.message = fmt::format(
      "no-chain: chain bridge {} {} does not exist, so no tap has a transit counter; sync "
      "makes it with every tap's rules",
      s.table, s.chain);
  return f;
}

}  // namespace vux::transit
