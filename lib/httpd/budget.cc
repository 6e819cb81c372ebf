/*
 * Charges each share's change to one total and tracks its peak.
 */
#include "httpd/budget.h"

#include <algorithm>

namespace vux::httpd {

bool HeadBudget::Share::set(size_t bytes) {
  HeadBudget& b = budget_;
  if (bytes == taken_) return true;  // nothing to do (and no shared state touched)
  if (bytes > taken_ && b.taken_ - taken_ + bytes > b.limit_) return false;
  b.taken_ = b.taken_ - taken_ + bytes;
  b.peak_ = std::max(b.peak_, b.taken_);
  taken_ = bytes;
  return true;
}

bool HeadBudget::drained(size_t burst) {
  if (peak_ < burst || taken_ > peak_ / 4) return false;
  // The peak restarts from what is still taken, so one burst gives one true.
  peak_ = taken_;
  return true;
}

}  // namespace vux::httpd
