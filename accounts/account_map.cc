#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "accounts/accounts.h"
#include "log/log.h"
#include "text/utf8.h"

namespace vux {

AccountMapping vmAccounts;

std::string AccountMapping::get(const std::string& vm) const {
  std::shared_lock lock(mu_);
  if (!data_) return "unknown";
  auto it = data_->find(vm);
  return it == data_->end() ? std::string("unknown") : it->second;
}

std::shared_ptr<const AccountTable> AccountMapping::snapshot() const {
  std::shared_lock lock(mu_);
  if (data_) return data_;
  lock.unlock();
  return std::make_shared<const AccountTable>();
}

void AccountMapping::replace(std::shared_ptr<const AccountTable> next) {
  std::unique_lock lock(mu_);
  data_.swap(next);
  // Free the old table after the swap, outside the lock, so scrapes wait only for the swap.
  lock.unlock();
}

void AccountMapping::dump() const {
  // The read side is held for the whole dump so its header count matches its lines.
  std::shared_lock lock(mu_);
  if (!data_ || data_->empty()) {
    log::line("VM account mapping: (empty)");
    return;
  }
  std::vector<const std::string*> names;
  names.reserve(data_->size());
  for (const auto& entry : *data_) names.push_back(&entry.first);
  // std::string compares as unsigned bytes via char_traits<char>::compare (memcmp).
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  log::printf("VM account mapping ({} entries):", names.size());
  for (const std::string* name : names) {
    log::printf("  {} -> account {}", text::escapeControls(*name),
                text::escapeControls(data_->at(*name)));
  }
}

}  // namespace vux
