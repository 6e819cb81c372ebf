#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpd/httpd.h"
#include "prom/expose.h"

namespace vux::promhttp {

// Compressors set up for gzip at the default level, reused across replies. A compressor
// takes about 270 KiB: at most `maxIdle` of them wait for the next reply, and the rest
// go back to the system when their replies end, so that a burst of concurrent gzip
// scrapes leaves no more behind than a few.
class CompressorPool {
 public:
  explicit CompressorPool(size_t maxIdle) : maxIdle_(maxIdle) {}
  ~CompressorPool();
  CompressorPool(const CompressorPool&) = delete;
  CompressorPool& operator=(const CompressorPool&) = delete;

  // An idle compressor, or a new one; null when zlib cannot set one up.
  std::unique_ptr<z_stream> get();
  // Takes back a compressor whose stream has ended or failed.
  void put(std::unique_ptr<z_stream> z);

  // Compressors set up so far, and those idle now.
  size_t created() const;
  size_t idle() const;

  // The process's pool, which the "/metrics" handler uses.
  static CompressorPool& shared();

 private:
  const size_t maxIdle_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::unique_ptr<z_stream>> idle_;
  size_t created_ = 0;
};

// A gzip stream at the default level onto a reply, with a compressor from `pool` that
// goes back to it when the stream ends.
class GzipOutput : public prom::Output {
 public:
  explicit GzipOutput(httpd::ResponseWriter& writer,
                      CompressorPool& pool = CompressorPool::shared());
  ~GzipOutput() override;
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;

  bool write(std::string_view data) override;
  // Ends the compressed stream and writes what remains; false once the reply failed.
  bool finish();

 private:
  bool pump(int flush);

  httpd::ResponseWriter& writer_;
  CompressorPool& pool_;
  std::unique_ptr<z_stream> z_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace vux::promhttp
