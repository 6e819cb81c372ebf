#pragma once

#include <string>
#include <string_view>
#include <vector>

// Pure parsers for the two virsh outputs that discovery reads.
namespace vux {

// Domain names of "virsh list --name": each line trimmed, empty lines skipped. A line
// too long to read is skipped and its length added to `tooLong` when given.
std::vector<std::string> parseDomainList(std::string_view out,
                                         std::vector<size_t>* tooLong = nullptr);

// Tap names of "virsh domiflist": the first field of each row from line 3 on (the two
// heading lines are skipped whatever they hold) when it begins with "tap". A line too
// long to read is skipped and its length added to `tooLong` when given.
std::vector<std::string> parseInterfaceTable(std::string_view out,
                                             std::vector<size_t>* tooLong = nullptr);

}  // namespace vux
