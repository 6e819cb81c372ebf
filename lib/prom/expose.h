#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "prom/metrics.pb.h"
#include "prom/prom.h"

// Exposition formats of gathered families, written family by family into an output that
// may refuse further data (a scraper that went away).
namespace vux::prom {

enum class Format {
  kText,              // text exposition format 0.0.4
  kProtoDelimited,    // varint length + MetricFamily, one after the other
  kProtoText,         // protocol-buffer text, one family message per block
  kProtoCompactText,  // protocol-buffer text, one family message per line
};

class Output {
 public:
  virtual ~Output() = default;
  // Takes the next piece of the reply; false once no more is wanted.
  virtual bool write(std::string_view data) = 0;
};

// Encodes families in one format. Encoded bytes are held in a buffer that is handed to
// the output whenever it reaches `flushBytes` and at the end of each family, so the reply
// is never built whole.
class Encoder {
 public:
  explicit Encoder(Format format, Output& out, size_t flushBytes = size_t{32} * 1024);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes one family; false once the output refused data (later calls do nothing).
  // Each write to the output hands it the whole buffer, so the largest write is the most
  // the encoder held.
  bool encode(const MetricFamily& family);

 private:
  class Stream;
  void append(std::string_view data);
  bool flush();
  void encodeText(const MetricFamily& family);
  void encodeDelimited(const MetricFamily& family);
  void encodeProto(const MetricFamily& family);  // the two text renderings

  Format format_;
  Output& out_;
  size_t flushBytes_;
  std::string buf_;
  std::vector<size_t> sizes_;  // of each sample of the family being written
  bool failed_ = false;
};

// The family as a message of the client data model.
io::prometheus::client::MetricFamily toProto(const MetricFamily& family);

// Text-format escapes: help texts escape backslash and newline; label values also the
// double quote.
void appendEscaped(std::string& out, std::string_view s, bool escapeQuote);

}  // namespace vux::prom
