#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/rwlock.h"

// The guest interface inventory: which tap interface belongs to which VM, discovered
// through virsh and kept fresh in the process-wide cache `vmTaps`.
namespace vux {

// One VM (libvirt domain name) and one of its tap interfaces, with the interface's index
// as discovery found it right after the VM listed the tap: which interface that name was
// then. 0 when it could not be read.
struct TapMapping {
  std::string vm;
  std::string tap;
  uint64_t ifindex = 0;

  bool operator==(const TapMapping&) const = default;
};

// A stuck libvirt must not hold up discovery (and on the first run, start-up) for ever.
inline constexpr std::chrono::milliseconds kVirshTimeout{std::chrono::seconds(30)};

// Lists the running domains with `program` ("virsh list --uuid --name"), then asks each
// for its interfaces by UUID ("virsh domiflist --domain UUID") and keeps those whose name
// begins with "tap", in listing and row order, under the domain's trimmed name. Never fails as a
// whole: failures are logged and leave a shorter list. Each run of `program` is killed after
// `timeout`. Each tap's index is read under `sysClassNet` as soon as its domain's table
// has been read.
std::vector<TapMapping> discoverTapMappings(std::string_view program = "virsh",
                                            std::chrono::milliseconds timeout = kVirshTimeout,
                                            std::string_view sysClassNet = "/sys/class/net");

// The latest discovery's list and a tap-to-VM map built from it, replaced together
// under the write side of its lock. Scrapes read it; only the refresh task writes it.
class TapCache {
 public:
  using List = std::vector<TapMapping>;
  using DiscoverFunc = std::function<List()>;

  // `discover` defaults to discoverTapMappings() with virsh found through PATH.
  explicit TapCache(DiscoverFunc discover = nullptr);

  // Runs discovery with no lock held, then replaces the content with its list.
  void refresh();
  // Builds the map of `next` with no lock held, then swaps the new list and map in.
  void replace(List next);
  // The current list itself: immutable, and whole for as long as the caller keeps it.
  std::shared_ptr<const List> getMappings() const;
  // The VM of `tap`, or the empty text when the cache has no entry for it.
  std::string getVM(std::string_view tap) const;
  // The record getVM answers from (the VM and the index its tap had at discovery), or one
  // with an empty VM when the cache has no entry for `tap`.
  TapMapping getMapping(std::string_view tap) const;
  // Writes the list to the log, holding the read side throughout, so a dump shows one
  // refresh's content whole.
  void dump() const;

 private:
  mutable RwLock mu_;
  std::shared_ptr<const List> mappings_;
  std::unordered_map<std::string, TapMapping> tapToVM_;
  DiscoverFunc discover_;
};

// The process's one tap cache, empty until startTapSync().
extern TapCache vmTaps;

// Refreshes `vmTaps` on the calling thread, then every 60 seconds on a background thread
// for the life of the process.
void startTapSync();

}  // namespace vux
