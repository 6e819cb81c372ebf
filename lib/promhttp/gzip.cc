/*
 * Compresses a reply body with zlib and hands the gzip bytes to the response writer in pieces of
 * at most 16 KiB. Each stream borrows a compressor from a process-wide pool in its constructor and
 * gives it back in its destructor. write() and finish() only set the input and leave the draining
 * to pump(). Once a write is refused or deflate fails, failed_ makes later calls return false
 * without touching zlib. finish() has to come after the last write(), as the stream's end is
 * produced there.
 */
#include "promhttp/gzip.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace vux::promhttp {
namespace {

constexpr size_t kChunk = size_t{16} * 1024;

std::atomic<size_t> created{0};

class Pool {
 public:
  std::unique_ptr<z_stream> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto z = std::move(free_.back());
        free_.pop_back();
        return z;
      }
    }
    auto z = std::make_unique<z_stream>();
    // windowBits 15 + 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return nullptr;
    }
    ++created;
    return z;
  }
  void put(std::unique_ptr<z_stream> z) {
    // A stream dropped halfway, as after a refused write, still holds old state, so it is reset
    // before another reply can take it.
    if (deflateReset(z.get()) != Z_OK) {
      deflateEnd(z.get());
      return;
    }
    std::lock_guard lock(mu_);
    free_.push_back(std::move(z));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<z_stream>> free_;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: replies may still run at exit
  return *p;
}

}  // namespace

GzipOutput::GzipOutput(httpd::ResponseWriter& writer)
    : writer_(writer), z_(pool().get()), out_(kChunk, '\0') {
  failed_ = !z_;
}

GzipOutput::~GzipOutput() {
  if (z_) pool().put(std::move(z_));
}

size_t GzipOutput::compressorsCreated() { return created.load(); }

bool GzipOutput::pump(int flush) {
  for (;;) {
    z_->next_out = reinterpret_cast<Bytef*>(out_.data());
    z_->avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(z_.get(), flush);
    // deflate lowers avail_out by what it produced: with 4096 of 16384 bytes left, have is 12288.
    size_t have = out_.size() - z_->avail_out;
    if (have > 0 && !writer_.write(std::string_view(out_.data(), have))) {
      failed_ = true;
      return false;
    }
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && have > 0)) {
      failed_ = true;
      return false;
    }
    if (rc == Z_BUF_ERROR && flush == Z_NO_FLUSH) return true;  // nothing left to do
    // Done when deflate had room to spare: all input taken and, for Z_NO_FLUSH, nothing
    // more pending.
    if (z_->avail_out != 0 && flush == Z_NO_FLUSH) return true;
  }
}

bool GzipOutput::write(std::string_view data) {
  if (failed_) return false;
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->avail_in = static_cast<uInt>(data.size());
  return pump(Z_NO_FLUSH);
}

bool GzipOutput::finish() {
  if (failed_) return false;
  z_->next_in = nullptr;
  z_->avail_in = 0;
  return pump(Z_FINISH);
}

}  // namespace vux::promhttp
