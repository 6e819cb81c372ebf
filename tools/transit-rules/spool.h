#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain.h"
#include "taps.h"
#include "text/fd.h"
#include "text/result.h"

// The hook's records of changes, and the lock that serialises everything that changes
// the chain. A hook records what its domain needs (a small file, made whole by a rename)
// and returns; whoever holds the lock applies every recorded change with one listing
// and one transaction. So 200 hooks at once cost a few listings, not 200, and `sync`
// and hooks never plan from the same listing.
namespace vux::transit {

// One domain's change: its taps get their rules (started, reconnect, attach) or lose
// them (stopped). A MAC address is empty or as parseMac() gives it.
struct Intent {
  bool add = true;
  std::string vm;
  std::vector<TapNic> taps;
  bool operator==(const Intent&) const = default;
};

// The record's text, and back. Taps or MAC addresses that could not be written into an
// nft script are refused when read, whoever wrote the file. Records of the previous
// format (taps without MAC addresses, left in /run across an upgrade) are read too.
std::string formatIntent(const Intent& i);
Result<Intent> parseIntent(std::string_view text);

// Intents in the order they were recorded: the last one of a tap wins, but a stop takes
// a tap's rules only from its own VM (tap names are reused, and a late `stopped` of an old
// domain may come after another VM's start on the same tap). `wanted` holds the taps that
// end up with rules, `scope` the taps planSync may change. A stop after another VM's start
// leaves the tap to that VM; a stop without a start in the batch waits in `stops` for the
// listing (settleStops).
struct MergedIntents {
  std::vector<DomainTap> wanted;
  std::set<std::string> scope;
  std::vector<DomainTap> stops;    // vm: the VM that stopped; mac: its NIC's, as recorded
  std::vector<std::string> notes;  // stops that were not that VM's to make
};
MergedIntents mergeIntents(const std::vector<Intent>& intents);

// Puts the taps of `m.stops` whose rules are that VM's in scope: the tool's "in" rules of
// the tap all match the MAC address the stop recorded. Any other (another address, none,
// no address recorded) is another VM's or cannot be told, and stays for the next sync to
// judge; a note says so.
void settleStops(MergedIntents& m, const std::vector<ChainRule>& rules,
                 const std::vector<std::string>& uplinks);

// ---- the spool directory (I/O) ----

// A record is a few lines; one larger than this was not written by this tool.
inline constexpr size_t kMaxRecord = size_t{64} * 1024;

// A directory such as /run/vux-transit-rules: records "<ns since boot>-<pid>-<n>.intent"
// (so names sort in recording order), temporary files beginning with ".", "lock", "log"
// and "failed". What it holds is applied as root, so it must be this user's own (root's)
// and writable by nobody else, and it is held open: every file is opened relative to it,
// never through a symbolic link, never waiting (a FIFO in a record's place cannot block),
// and only a regular file is read or written.
class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& dir() const { return dir_; }

  // Makes the directory (mode 0700) when it is missing, opens it and the lock file.
  // Refuses a directory reached through a symbolic link (any part of the path), owned by
  // another user than the one running this, or that group or others may write.
  Result<void> open();

  // Writes one record whole (a temporary file renamed into place): readers see all of it
  // or nothing. Gives its name. A record over kMaxRecord is refused, as readers would.
  Result<std::string> record(const Intent& i);

  // The names of up to `max` records, oldest first; one that could not be removed is not
  // given again by this Spool.
  std::vector<std::string> pending(size_t max) const;
  // A regular file's text; anything else (a FIFO, a directory, a link) is an error.
  Result<std::string> read(const std::string& name) const;
  // The records that could not be removed, each with why; they are given up on.
  std::vector<std::pair<std::string, std::string>> remove(const std::vector<std::string>& names);

  // The lock (flock on "lock"): taken without waiting, or within `wait`.
  bool tryLock();
  bool lockWithin(std::chrono::milliseconds wait);
  void unlock();
  bool locked() const { return locked_; }
  // Forgets the lock without releasing it: a forked child that carries on holds it.
  void handOver();

  // The log of the hooks and background runs ("log", restarted when over 1 MiB), opened
  // for appending and kept; -1 when it cannot be (not a regular file, say).
  int openLog();
  int logFd() const { return logFd_.get(); }
  // Restarts the log when a run has made it larger than 1 MiB while writing.
  void capLog() const;
  // What the last background run failed at ("failed"), or nothing; an empty `why` clears it.
  std::optional<std::string> lastFailure() const;
  void noteFailure(const std::string& why) const;

 private:
  std::string dir_;
  Fd dirFd_;
  Fd lockFd_;
  Fd logFd_;
  bool locked_ = false;
  std::set<std::string> givenUp_;  // records that could not be removed
};

}  // namespace vux::transit
