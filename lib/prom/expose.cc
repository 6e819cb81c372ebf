// The encoder's buffer and its flushes; each format's encoding has a file of its own
// (expose_text.cc, expose_wire.cc, expose_proto.cc).
#include "prom/expose.h"

namespace vux::prom {

Encoder::Encoder(Format format, Output& out, size_t flushBytes)
    : format_(format), out_(out), flushBytes_(flushBytes) {}
Encoder::~Encoder() = default;

// A piece is added whole before the size is tested, so the buffer can exceed flushBytes_ by up to
// that piece.
void Encoder::append(std::string_view data) {
  buf_.append(data);
  if (buf_.size() >= flushBytes_) flush();
}

bool Encoder::flush() {
  if (!failed_ && !buf_.empty() && !out_.write(buf_)) failed_ = true;
  buf_.clear();
  return !failed_;
}

bool Encoder::encode(const MetricFamily& family) {
  if (failed_) return false;
  if (format_ == Format::kText) {
    encodeText(family);
  } else if (format_ == Format::kProtoDelimited) {
    encodeDelimited(family);
  } else {
    encodeProto(family);
  }
  // Also gives the result when a method returned early: failed_ is set by then, so nothing is
  // written and this is false.
  return flush();
}

}  // namespace vux::prom
