#include <mutex>
#include <shared_mutex>

#include "inventory/inventory.h"
#include "log/log.h"
#include "sync/ticker.h"
#include "text/utf8.h"

namespace vux {

tapCache vmTaps;

tapCache::tapCache(discoverFunc discover)
    : mappings(std::make_shared<const list>()), discover_(std::move(discover)) {
  if (!discover_) discover_ = [] { return discoverTapMappings(); };
}

void tapCache::refresh() {
  std::shared_ptr<const list> fresh = std::make_shared<const list>(discover_());
  std::unordered_map<std::string, std::string> index;
  index.reserve(fresh->size());
  // A tap named twice maps to the VM of its last record.
  for (const tapMapping& m : *fresh) index.insert_or_assign(m.Tap, m.VM);

  {
    std::unique_lock lock(mu);
    mappings.swap(fresh);
    tapToVM.swap(index);
    log::printf("Updated tap mapping: {} interfaces", mappings->size());
  }
  // `fresh` and `index` now hold the old content; it is freed here, outside the lock.
}

std::shared_ptr<const tapCache::list> tapCache::getMappings() const {
  std::shared_lock lock(mu);
  return mappings;
}

std::string tapCache::getVM(std::string_view tap) const {
  std::shared_lock lock(mu);
  auto it = tapToVM.find(std::string(tap));
  return it == tapToVM.end() ? std::string() : it->second;
}

void tapCache::dump() const {
  std::shared_lock lock(mu);
  if (mappings->empty()) {
    log::line("Tap mapping: (empty)");
    return;
  }
  log::printf("Tap mapping ({} entries):", mappings->size());
  for (const tapMapping& m : *mappings) {
    log::printf("  {} -> VM {}", text::escapeControls(m.Tap), text::escapeControls(m.VM));
  }
}

void startTapSync() {
  vmTaps.refresh();
  startTicker(std::chrono::seconds(60), [] { vmTaps.refresh(); });
}

}  // namespace vux
