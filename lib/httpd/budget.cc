#include "httpd/budget.h"

namespace vux::httpd {

bool HeadBudget::Share::set(size_t bytes) {
  HeadBudget& b = budget_;
  const size_t over = bytes > b.allowance_ ? bytes - b.allowance_ : 0;
  if (over == taken_) return true;  // nothing to do
  if (over > taken_ && b.taken_ - taken_ + over > b.limit_) return false;
  b.taken_ = b.taken_ - taken_ + over;
  taken_ = over;
  return true;
}

}  // namespace vux::httpd
