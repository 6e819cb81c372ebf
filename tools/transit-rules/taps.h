#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/discovery.h"
#include "text/result.h"

// The names this tool writes into nft scripts, and the taps of running domains that can
// have rules. Pure: nothing here runs a program.
namespace vux::transit {

// Whether a name from outside (virsh, domain XML, options) can be written into an nft
// script; the failure says why not. It must be a valid interface name made only of ASCII
// letters, digits, ".", "_" and "-", so it can hold no quote, white space, wildcard or
// other nft syntax.
Result<void> checkName(std::string_view name);

// As checkName, and the tap must also fit the comment grammar, or the exporter could
// never read its rules.
Result<void> checkTapName(std::string_view tap);

// A MAC address as the rules write it: six pairs of hex digits joined by ":", lower-cased
// ("52:54:00:6B:3C:58" gives "52:54:00:6b:3c:58"), and one a NIC can have: a multicast
// (the broadcast address too) or all-zero address fails. Anything else fails, saying why.
Result<std::string> parseMac(std::string_view mac);

// One tap of a running domain, with the MAC address of its NIC as virsh or the domain XML
// gave it (unchecked; empty when none was given): a TapNic (inventory/discovery.h) with
// its VM.
struct DomainTap {
  std::string vm;
  std::string tap;
  std::string mac = {};  // a source without one leaves it empty
  bool operator==(const DomainTap&) const = default;
};

// The taps of running domains that can have rules, each once, in the order of the VMs.
struct WantedTaps {
  std::vector<std::string> order;
  std::map<std::string, std::string> vmOf;   // tap -> the first VM it was listed under
  std::map<std::string, std::string> macOf;  // tap -> its MAC as listed with that VM
  struct Refused {
    DomainTap tap;
    std::string why;
  };
  std::vector<Refused> refused;  // names no rule can be written for
  std::vector<DomainTap> twice;  // a tap listed again under another VM (vmOf has the first)
};
WantedTaps wantedTaps(const std::vector<DomainTap>& taps);

// The MAC address an in-rule of the tap must match: the valid one listed, else none.
std::string wantedMac(const WantedTaps& w, const std::string& tap);

}  // namespace vux::transit
