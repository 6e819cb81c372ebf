#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taps.h"
#include "text/result.h"

// The domain XML that libvirt hands a hook on standard input.
namespace vux::transit {

struct DomainXml {
  std::string name;          // <domain><name>
  std::vector<TapNic> taps;  // <interface><target dev=...> beginning with "tap", in order,
                             // with the interface's <mac address=...> (empty when none)
  // The other interfaces' target devices, which the exporter does not count; "-" for an
  // interface without one (no host device), as virsh writes it.
  std::vector<std::string> uncounted;
};

// Parses `xml` strictly (well-formed or an error; no network, no DTD: a document type
// declaration or entity declaration is an error, so no entity is ever expanded) and takes the taps
// of /domain/devices/interface/target/@dev, the same device names `virsh domiflist` shows,
// each with /domain/devices/interface/mac/@address of its interface. The error is the first
// parse error, or the wrong root.
Result<DomainXml> parseDomainXml(std::string_view xml);

}  // namespace vux::transit
