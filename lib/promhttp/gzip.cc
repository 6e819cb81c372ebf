#include "promhttp/gzip.h"

namespace vux::promhttp {
namespace {

constexpr size_t kChunk = size_t{16} * 1024;
// Enough for a few scrapers that ask for gzip at the same moment.
constexpr size_t kIdleCompressors = 4;

}  // namespace

CompressorPool::~CompressorPool() {
  for (auto& z : idle_) deflateEnd(z.get());
}

std::unique_ptr<z_stream> CompressorPool::get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto z = std::move(idle_.back());
      idle_.pop_back();
      return z;
    }
  }
  auto z = std::make_unique<z_stream>();
  // windowBits 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return nullptr;
  }
  std::lock_guard lock(mu_);
  ++created_;
  return z;
}

void CompressorPool::put(std::unique_ptr<z_stream> z) {
  if (deflateReset(z.get()) == Z_OK) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(std::move(z));
      return;
    }
  }
  deflateEnd(z.get());
}

size_t CompressorPool::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

size_t CompressorPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

CompressorPool& CompressorPool::shared() {
  static auto* pool =
      new CompressorPool(kIdleCompressors);  // never destroyed: replies may still run at exit
  return *pool;
}

GzipOutput::GzipOutput(httpd::ResponseWriter& writer, CompressorPool& pool)
    : writer_(writer), pool_(pool), z_(pool.get()), out_(kChunk, '\0') {
  failed_ = !z_;
}

GzipOutput::~GzipOutput() {
  if (z_) pool_.put(std::move(z_));
}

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
