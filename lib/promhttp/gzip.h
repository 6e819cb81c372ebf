#pragma once

#include <zlib.h>

#include <memory>
#include <string>

#include "httpd/httpd.h"
#include "prom/expose.h"

namespace vux::promhttp {

// A gzip stream at the default level onto a reply. Its compressor comes from a
// process-wide pool and goes back, reset, when the stream ends, so scrapes do not each
// set up a new one.
class GzipOutput : public prom::Output {
 public:
  explicit GzipOutput(httpd::ResponseWriter& writer);
  ~GzipOutput() override;
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;

  bool write(std::string_view data) override;
  // Ends the compressed stream and writes what remains; false once the reply failed.
  bool finish();

  // How many compressors the pool has created so far (for tests of reuse).
  static size_t compressorsCreated();

 private:
  bool pump(int flush);

  httpd::ResponseWriter& writer_;
  std::unique_ptr<z_stream> z_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace vux::promhttp
