/*
 * Keeps the latest discovery as a shared immutable list plus a map from tap name to record, both
 * guarded by mu_. refresh() passes the discovered list to replace(), which builds the new pair
 * unlocked and swaps it in, while lookups and dumps take the shared side. startTapSync() fills the
 * process-wide cache once before it starts the ticker.
 */
#include <mutex>
#include <shared_mutex>

#include "inventory/inventory.h"
#include "log/log.h"
#include "sync/ticker.h"
#include "text/utf8.h"

namespace vux {

TapCache vmTaps;

// Starts with an empty list, not a null pointer, so readers may dereference it before the first
// refresh.
TapCache::TapCache(DiscoverFunc discover)
    : mappings_(std::make_shared<const List>()), discover_(std::move(discover)) {
  if (!discover_) discover_ = [] { return discoverTapMappings(); };
}

void TapCache::refresh() { replace(discover_()); }

void TapCache::replace(List next) {
  std::shared_ptr<const List> fresh = std::make_shared<const List>(std::move(next));
  std::unordered_map<std::string, TapMapping> index;
  index.reserve(fresh->size());
  // A tap named twice maps to the VM of its last record.
  for (const TapMapping& m : *fresh) index.insert_or_assign(m.tap, m);

  {
    std::unique_lock lock(mu_);
    mappings_.swap(fresh);
    tapToVM_.swap(index);
    // Logged under the write lock, so this line cannot land inside a dump, which holds the read
    // side.
    log::printf("Updated tap mapping: {} interfaces", mappings_->size());
  }
  // `fresh` and `index` now hold the old content; it is freed here, outside the lock.
}

std::shared_ptr<const TapCache::List> TapCache::getMappings() const {
  std::shared_lock lock(mu_);
  return mappings_;
}

std::string TapCache::getVM(std::string_view tap) const {
  std::shared_lock lock(mu_);
  auto it = tapToVM_.find(std::string(tap));
  return it == tapToVM_.end() ? std::string() : it->second.vm;
}

TapMapping TapCache::getMapping(std::string_view tap) const {
  std::shared_lock lock(mu_);
  auto it = tapToVM_.find(std::string(tap));
  return it == tapToVM_.end() ? TapMapping{} : it->second;
}

void TapCache::dump() const {
  std::shared_lock lock(mu_);
  if (mappings_->empty()) {
    log::line("Tap mapping: (empty)");
    return;
  }
  log::printf("Tap mapping ({} entries):", mappings_->size());
  for (const TapMapping& m : *mappings_) {
    // Names come from outside: an unescaped line feed in one could start a forged log line.
    log::printf("  {} -> VM {}", text::escapeControls(m.tap), text::escapeControls(m.vm));
  }
}

void startTapSync() {
  vmTaps.refresh();
  startTicker(std::chrono::seconds(60), [] { vmTaps.refresh(); });
}

}  // namespace vux
