#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace vux {

// The host label: the uname node name when it is not empty and shorter than 64 bytes,
// else the host name file's content less one trailing newline, else "unknown".
// Absent arguments are sources that could not be read.
std::string chooseHostname(const std::optional<std::string>& nodename,
                           const std::optional<std::string>& fileContent);

// chooseHostname over uname and `procFile` (at most 512 bytes of it).
std::string lookupHostname(const std::string& procFile = "/proc/sys/kernel/hostname");

// Raises the soft limit on open descriptors to the hard limit. Returns the soft limit in
// force afterwards (unchanged when it could not be raised).
unsigned long long raiseOpenFileLimit();

// Takes CAP_NET_ADMIN out of the calling thread's effective set and leaves it permitted,
// inheritable and ambient: the HTTP-facing process itself never needs it, only the `nft`
// children, which get it through the ambient set. Threads started afterwards inherit the
// change, so it is called before the first one. Nothing to do when it is not effective.
Result<void> dropNetAdminFromEffective();

}  // namespace vux
