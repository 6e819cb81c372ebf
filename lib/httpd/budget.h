#pragma once

#include <cstddef>

namespace vux::httpd {

// The bytes of request heads still being read, over all connections, against one limit:
// many heads sent slowly, small or large, must not take the host's memory. Each
// connection holds a Share of what it buffers. Used on the I/O thread only.
class HeadBudget {
 public:
  explicit HeadBudget(size_t limit) : limit_(limit) {}

  // The bytes taken from the budget now, over all shares.
  size_t taken() const { return taken_; }

  // True once each time the bytes taken fell to a quarter of their peak since the last
  // time, when that peak was at least `burst`: the moment to hand what the heads freed
  // back to the system.
  bool drained(size_t burst);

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
  size_t taken_ = 0;
  size_t peak_ = 0;  // the most taken since drained() last said so
};

}  // namespace vux::httpd
