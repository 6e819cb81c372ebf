#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

// The domain XML that libvirt hands a hook on standard input.
namespace vux::transit {

struct DomainXml {
  std::string name;               // <domain><name>
  std::vector<std::string> taps;  // <interface><target dev=...> beginning with "tap", in order
};

// Parses `xml` strictly (well-formed or an error; no network, no DTD: a document type
// declaration or entity declaration is an error, so no entity is ever expanded) and takes the taps
// of /domain/devices/interface/target/@dev, the same device names `virsh domiflist` shows. The
// error is the first parse error, or the wrong root.
Result<DomainXml> parseDomainXml(std::string_view xml);

}  // namespace vux::transit
