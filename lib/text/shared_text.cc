/*
 * Makes, frees and pools shared texts, each a single allocation that starts with one reference and
 * goes with the last.
 */
#include "text/shared_text.h"

#include <cstring>
#include <new>

#include "text/utf8.h"

namespace vux::text {

SharedText::SharedText(std::string_view s) {
  if (s.empty()) return;
  void* raw = ::operator new(sizeof(Block) + s.size());
  block_ = new (raw) Block{{1}, text::validUtf8(s), s.size()};
  std::memcpy(static_cast<char*>(raw) + sizeof(Block), s.data(), s.size());
}

void SharedText::release() noexcept {
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

const SharedText& TextPool::get(std::string_view s) {
  if (auto it = texts_.find(s); it != texts_.end()) return it->second;
  SharedText t(s);
  // Taken before the move below, which empties `t`. Keying on `s` instead would leave the map
  // viewing the caller's buffer.
  const std::string_view key = t.view();  // the text's own bytes, which never move
  return texts_.emplace(key, std::move(t)).first->second;
}

}  // namespace vux::text
