#pragma once

#include <string>
#include <string_view>
#include <vector>

// Pure parsers for the two virsh outputs that discovery reads.
namespace vux {

// One running domain: its UUID, by which its interfaces are asked for, and its name, the
// VM label.
struct Domain {
  std::string uuid;
  std::string name;

  bool operator==(const Domain&) const = default;
};

// The domains of "virsh list --uuid --name", one "UUID NAME" line each. A domain is asked
// for by its UUID because virsh looks an argument up as an id before it tries a name: a
// VM named "3" was given the taps of the VM with id 3. The name has its surrounding white
// space removed (inner kept). A line without a UUID in front continues the name of the
// domain above (virsh prints a line feed in a name as it is); one before any domain is
// skipped, and so is a domain whose name is left empty. A line too long to read is
// skipped and its length added to `tooLong` when given.
std::vector<Domain> parseDomainList(std::string_view out, std::vector<size_t>* tooLong = nullptr);

// Removes every domain whose UUID (in either letter case) appears more than once in
// `domains` and returns those UUIDs, once each, in the order they first appear; the
// domains removed are added to `dropped` when given. libvirt never lists a domain twice:
// a name holding a line feed, another domain's UUID and a blank lists as a second line for
// that UUID, and neither of its names can be trusted.
std::vector<std::string> dropRepeatedUUIDs(std::vector<Domain>& domains,
                                           std::vector<Domain>* dropped = nullptr);

// A UUID as virsh compares it: "ABC..." names the same domain as "abc...".
std::string uuidKey(std::string_view uuid);

// Whether `s` is a UUID as libvirt prints one: 36 bytes, hex digits in groups of
// 8-4-4-4-12 separated by "-". virsh never reads one as an id, and tries a UUID before
// any name.
bool isUUID(std::string_view s);

// Tap names of "virsh domiflist": the first field of each row from line 3 on (the two
// heading lines are skipped whatever they hold) when it begins with "tap". A line too
// long to read is skipped and its length added to `tooLong` when given.
std::vector<std::string> parseInterfaceTable(std::string_view out,
                                             std::vector<size_t>* tooLong = nullptr);

// A NIC's tap and its MAC address as the source gave it (a row of "virsh domiflist", an
// interface of a domain XML): not checked, the caller decides what a valid address is;
// empty when none was given.
struct TapNic {
  std::string tap;
  std::string mac = {};

  bool operator==(const TapNic&) const = default;
};

// The rows parseInterfaceTable reads, the same taps in the same order, each with the text of
// its MAC column (the last one), empty when the row has fewer than the five columns
// Interface, Type, Source, Model, MAC. When `others` is given, the first field of every
// other row (an interface the daemon does not count; "-" for one without a host device) is
// added to it, in table order.
std::vector<TapNic> parseInterfaceRows(std::string_view out, std::vector<size_t>* tooLong = nullptr,
                                       std::vector<std::string>* others = nullptr);

}  // namespace vux
