#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "sync/rwlock.h"

namespace vux {

// VM (libvirt domain) name to the name of the account that owns it.
using AccountTable = std::unordered_map<std::string, std::string>;

// The table of which account owns which VM. Its content is replaced whole, never
// changed in place, so a refresh builds the next table with no lock held and only swaps
// it in.
class AccountMapping {
 public:
  // The account of `vm`, or "unknown" when it has none; an empty account text is a hit.
  std::string get(const std::string& vm) const;
  // The current table itself: immutable, and whole for as long as the caller keeps it;
  // never null (an empty table before the first replace).
  std::shared_ptr<const AccountTable> snapshot() const;
  // Installs `next` as the whole new content under the write side; null means an empty
  // table.
  void replace(std::shared_ptr<const AccountTable> next);
  // Writes the table to the log, names in byte-wise order, as one consistent view.
  void dump() const;

 private:
  mutable RwLock mu_;
  // Absent (null) behaves exactly like an empty table.
  std::shared_ptr<const AccountTable> data_;
};

// The process-wide account table.
extern AccountMapping vmAccounts;

// How one fetch runs; the defaults are those of the daemon.
struct FetchConfig {
  // Covers name resolution, connecting, TLS, every redirect and the whole body.
  std::chrono::milliseconds timeout{10000};
  // The table a successful fetch replaces.
  AccountMapping* target = &vmAccounts;
};

// Fetches the account table from the account service at `url` and, on success,
// installs it in the target table. Writes exactly one log line; never throws.
void fetchVMAccounts(const std::string& url, const FetchConfig& config = {});

// Runs the first fetch on the calling thread, then one fetch every `period` on a
// background thread for the life of the process.
void startAccountSync(const std::string& url, const FetchConfig& config = {},
                      std::chrono::milliseconds period = std::chrono::minutes(5));

}  // namespace vux
