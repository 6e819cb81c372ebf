#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The domain XML that libvirt hands a hook on standard input.
namespace vux::transit {

struct DomainXml {
  std::string name;               // <domain><name>
  std::vector<std::string> taps;  // <interface><target dev=...> beginning with "tap", in order
};

struct DomainXmlResult {
  std::optional<DomainXml> value;
  std::string error;  // set when `value` is absent: the first parse error, or the wrong root
};

// Parses `xml` strictly (well-formed or an error; no network, no external entities, no
// DTD loading) and takes the taps of /domain/devices/interface/target/@dev, the same
// device names `virsh domiflist` shows.
DomainXmlResult parseDomainXml(std::string_view xml);

}  // namespace vux::transit
