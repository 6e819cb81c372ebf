#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "chain.h"
#include "spool.h"
#include "text/result.h"

// Applying the hooks' records: by sync after its own changes, and by the background run a
// hook starts, which outlives the hook so that libvirt never waits for nft.
namespace vux::transit {

// Applies recorded changes, a batch per listing, while the caller holds the lock, and again
// whenever records arrived while it was being released (their writers found it taken and
// left them to this run). kOutOfTime leaves the lock held: the caller decides.
enum class Drained { kDone, kFailed, kOutOfTime };
Drained drainAll(const Settings& s, Spool& spool, std::chrono::steady_clock::time_point deadline,
                 std::chrono::milliseconds nftTimeout, const std::string& who);

// Hands the lock and the records to a detached child and returns at once: listing a
// chain of thousands of rules takes longer than a hook may hold up a domain's start. The
// child holds none of libvirt's pipes (libvirt waits until they are closed); it writes
// its lines to the run directory's log, and leaves a note there when it failed.
Result<pid_t> applyInBackground(const Settings& s, Spool& spool);

}  // namespace vux::transit
