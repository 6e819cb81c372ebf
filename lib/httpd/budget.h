#pragma once

#include <cstddef>

namespace vux::httpd {

// The bytes of request heads still being read, over all connections, against one limit:
// many large heads sent slowly must not take the host's memory. Each connection holds a
// Share; what it holds beyond its own allowance comes out of the budget. Used on the
// I/O thread only.
class HeadBudget {
 public:
  HeadBudget(size_t limit, size_t allowance) : limit_(limit), allowance_(allowance) {}

  // The bytes taken from the budget now, over all shares.
  size_t taken() const { return taken_; }

  // One connection's share, given back when it ends.
  class Share {
   public:
    explicit Share(HeadBudget& budget) : budget_(budget) {}
    ~Share() { set(0); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Accounts for `bytes` of head held now by this connection. False (and nothing
    // changed) when the budget cannot cover them.
    bool set(size_t bytes);

   private:
    HeadBudget& budget_;
    size_t taken_ = 0;  // this share's part of the budget
  };

 private:
  const size_t limit_;
  const size_t allowance_;  // what each share holds before it takes from the budget
  size_t taken_ = 0;
};

}  // namespace vux::httpd
