#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"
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

// Intents in the order they were recorded: the last one of a tap wins. `wanted` holds the
// taps that end up with rules, `scope` every tap named, for planSync.
struct MergedIntents {
  std::vector<DomainTap> wanted;
  std::set<std::string> scope;
};
MergedIntents mergeIntents(const std::vector<Intent>& intents);

// ---- the spool directory (I/O) ----

// A directory such as /run/vux-transit-rules: records "<ns since boot>-<pid>-<n>.intent"
// (so names sort in recording order), temporary files beginning with ".", and "lock".
class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& dir() const { return dir_; }

  // Makes the directory (mode 0700) when it is missing and opens the lock file.
  Result<void> open();

  // Writes one record whole (a temporary file renamed into place): readers see all of it
  // or nothing. Gives its name.
  Result<std::string> record(const Intent& i);

  // The names of up to `max` records, oldest first.
  std::vector<std::string> pending(size_t max) const;
  Result<std::string> read(const std::string& name) const;
  void remove(const std::vector<std::string>& names) const;

  // The lock (flock on "lock"): taken without waiting, or within `wait`.
  bool tryLock();
  bool lockWithin(std::chrono::milliseconds wait);
  void unlock();
  bool locked() const { return locked_; }
  // Forgets the lock without releasing it: a forked child that carries on holds it.
  void handOver();

  // The log of background runs ("log", restarted when over 1 MiB), opened for appending;
  // -1 when it cannot be.
  int openLog() const;
  // What the last background run failed at ("failed"), or nothing; an empty `why` clears it.
  std::optional<std::string> lastFailure() const;
  void noteFailure(const std::string& why) const;

 private:
  std::string dir_;
  int lockFd_ = -1;
  bool locked_ = false;
};

}  // namespace vux::transit
