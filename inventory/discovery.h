#pragma once

#include <string>
#include <string_view>
#include <vector>

// Pure parsers for the two virsh outputs that discovery reads.
namespace vux {

// Domain names of "virsh list --name": each line trimmed, empty lines skipped.
std::vector<std::string> parseDomainList(std::string_view out);

// Tap names of "virsh domiflist": the first field of each row from line 3 on (the two
// heading lines are skipped whatever they hold) when it begins with "tap".
std::vector<std::string> parseInterfaceTable(std::string_view out);

}  // namespace vux
