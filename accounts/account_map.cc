#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "accounts/accounts.h"
#include "log/log.h"
#include "text/utf8.h"

namespace vux {

accountMapping vmAccounts;

std::string accountMapping::get(const std::string& vm) const {
  std::shared_lock lock(mu);
  if (!data) return "unknown";
  auto it = data->find(vm);
  return it == data->end() ? std::string("unknown") : it->second;
}

void accountMapping::update(std::shared_ptr<const accountTable> next) {
  std::unique_lock lock(mu);
  data.swap(next);
  // Free the old table after the swap, outside the lock, so scrapes wait only for the swap.
  lock.unlock();
}

void accountMapping::dump() const {
  // The read side is held for the whole dump so its header count matches its lines.
  std::shared_lock lock(mu);
  if (!data || data->empty()) {
    log::line("VM account mapping: (empty)");
    return;
  }
  std::vector<const std::string*> names;
  names.reserve(data->size());
  for (const auto& entry : *data) names.push_back(&entry.first);
  // std::string compares as unsigned bytes via char_traits<char>::compare (memcmp).
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  log::printf("VM account mapping ({} entries):", names.size());
  for (const std::string* name : names) {
    log::printf("  {} -> account {}", text::escapeControls(*name),
                text::escapeControls(data->at(*name)));
  }
}

}  // namespace vux
