#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/fd.h"
#include "text/result.h"

// The counter sources read at scrape time: the kernel's per-interface statistics of a tap
// and the rule counters of the nftables transit accounting chain.
namespace vux {

// The outcome of reading one counter. `value` is defined even when `error` is set:
// 0 after an unreadable file or a malformed number, 2^64-1 after a number beyond 64 bits.
// (Not a Result: the value stands even beside an error, and callers use it.)
struct CounterRead {
  uint64_t value = 0;
  std::optional<std::string> error;  // absent on success
};

// Reads one statistics file of one interface, e.g. ("tap1a-0", "rx_bytes") reads
// <root>/tap1a-0/statistics/rx_bytes. A tap name that is not a valid interface name
// (it comes from virsh output) is refused with 0 and an error rather than opened.
CounterRead readTapCounter(std::string_view tap, std::string_view counter,
                           std::string_view root = "/sys/class/net");

// The statistics folder of one interface, opened once for the reads of one scrape, so
// that each counter file is opened relative to it rather than by walking the whole path
// (and the interface's link) again. read() gives what readTapCounter gives for the same
// tap, counter and root: the same value, and an error exactly when that has one.
class TapStatFolder {
 public:
  // `rootFd`, when not -1, is `root` opened (O_PATH is enough) by the caller, who reads
  // many taps under it: the folder is then found relative to it.
  TapStatFolder(std::string_view tap, std::string_view root = "/sys/class/net", int rootFd = -1);

  CounterRead read(std::string_view counter) const;

 private:
  std::string tap_;
  std::string root_;
  Fd fd_;
};

// The interface index of one interface, <root>/<tap>/ifindex: which interface now has
// that name. A name freed and given to a new interface (a VM stopped, another started on
// its tap) gets another index: the kernel hands out new ones in rising order. Refused
// like readTapCounter refuses a name; an index of 0 or not a number is an error.
// `rootFd`, when not -1, is `root` opened by the caller, as for TapStatFolder.
Result<uint64_t> readInterfaceIndex(std::string_view tap, std::string_view root = "/sys/class/net",
                                    int rootFd = -1);

// The same index, asked of the kernel by name through `sock` (any socket of the network
// namespace whose /sys/class/net readInterfaceIndex reads) rather than read from a file:
// a scrape asks it of every tap, and one ioctl costs a small part of a file's open, read
// and close. Refused like readInterfaceIndex refuses a name; no such interface is an error.
Result<uint64_t> askInterfaceIndex(int sock, std::string_view tap);

// One transit rule counter of the accounting chain.
struct NftCounter {
  std::string tap;        // group 1 of the rule comment
  std::string direction;  // "rx" (comment says "in") or "tx" (comment says "out")
  std::string protocol;   // "v6" (comment ends in "-v6") or "v4"
  uint64_t bytes = 0;
  uint64_t packets = 0;

  bool operator==(const NftCounter&) const = default;
};

// How long one `nft` listing may take before it is killed and counted as failed, so a
// hung nft cannot hold scrapes forever.
inline constexpr std::chrono::milliseconds kNftTimeout{10'000};

// The largest listing read: an `nft` that prints more is killed and the run counts as
// failed, so one listing cannot take the daemon's memory.
inline constexpr size_t kNftMaxOutput = size_t{64} << 20;

// Lists the chain `forward` of the bridge table `vux_accounting` with `program` and
// returns one counter per rule whose comment follows the grammar, in listing order.
// Every failure gives an empty list; only an unreadable listing is logged.
std::vector<NftCounter> readNftCounters(std::string_view program = "nft",
                                        std::chrono::milliseconds timeout = kNftTimeout);

// Decodes the JSON text printed by `nft -j list chain ...`: the counters, or why there are
// none when the text is not JSON or is of the wrong shape at the top level.
Result<std::vector<NftCounter>> decodeNftListing(std::string_view text);

}  // namespace vux
