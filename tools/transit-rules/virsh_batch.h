#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The interface tables of many domains asked for in one virsh run, and its output cut
// back into one table per domain. Pure: nothing here runs virsh.
namespace vux::transit {

// `name` as one word of virsh's own command syntax (single quotes; a quote inside is
// written '\'' as in a POSIX shell), so it is always read back as exactly this text.
std::string virshQuote(std::string_view name);

// The virsh command strings (each one argument of `virsh`, virsh's multi-command form)
// that list the interface tables of `domains`: for each domain `marker` and its index
// are echoed before its table, so the output can be cut apart again. Each string stays
// within `maxBytes` (one argument may not pass the kernel's limit of 128 KiB) unless a
// single domain alone is longer. Every run costs a whole virsh start (seconds with a
// large test-driver node), so the commands are kept short to need few runs, and the
// strings are of about equal size, since the runs go side by side.
std::vector<std::string> interfaceBatches(const std::vector<std::string>& domains,
                                          std::string_view marker, size_t firstIndex = 0,
                                          size_t maxBytes = size_t{127} * 1024);

// Cuts an output of those batches at the marker lines: section i is the text after
// "<marker> <i>" up to the next marker line. Indices not seen stay absent.
std::vector<std::optional<std::string>> cutSections(std::string_view out, std::string_view marker,
                                                    size_t count);

}  // namespace vux::transit
