#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

// An immutable text shared by reference count: copies cost one atomic increment and no
// allocation, so a value that repeats across many records (a host name, a label value) is
// held once. Whether the text is valid UTF-8 is found once, when it is made.
namespace vux::text {

class SharedText {
 public:
  SharedText() = default;  // the empty text; holds nothing
  explicit SharedText(std::string_view s);
  SharedText(const SharedText& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(SharedText other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const {
    return block_ ? std::string_view(block_->data(), block_->size) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  bool validUtf8() const { return !block_ || block_->utf8; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.block_ == b.block_ || a.view() == b.view();
  }

 private:
  struct Block {
    std::atomic<uint32_t> refs;
    bool utf8;
    size_t size;
    // The text's bytes follow the header in the same allocation.
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  };
  void release() noexcept;
  Block* block_ = nullptr;
};

// One SharedText per distinct text, for a batch of records whose values repeat: every
// record that asks for the same text gets the same one.
class TextPool {
 public:
  const SharedText& get(std::string_view s);

 private:
  std::unordered_map<std::string_view, SharedText> texts_;  // each key views its value
};

}  // namespace vux::text
