// The delimited protocol-buffer format, written by hand rather than through libprotobuf's
// messages: a scrape's hot path builds no message per sample. The differential tests in
// expose_test.cc hold it byte-equal to libprotobuf's serialisation (expose_proto.cc).
#include <cstring>

#include "prom/expose.h"
#include "prom/sample_text.h"

namespace vux::prom {

namespace {

// The client data model's wire format, written by hand: every field this exposition sets,
// in field-number order, as the generated serialiser lays it out.
namespace wire {

constexpr uint8_t kVarint = 0, kFixed64 = 1, kBytes = 2;
constexpr uint8_t tag(int field, uint8_t kind) { return static_cast<uint8_t>(field << 3 | kind); }

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-delimited field of `len` bytes with a one-byte tag.
size_t bytesField(size_t len) { return 1 + varintSize(len) + len; }
constexpr size_t kDoubleField = 9;

char* putVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* putBytes(char* p, int field, std::string_view s) {
  *p++ = static_cast<char>(tag(field, kBytes));
  p = putVarint(p, s.size());
  // An empty text may have no storage at all (a null data pointer), which memcpy must
  // not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putDouble(char* p, int field, double v) {
  *p++ = static_cast<char>(tag(field, kFixed64));
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
  return p;
}

char* putHeader(char* p, int field, size_t len) {
  *p++ = static_cast<char>(tag(field, kBytes));
  return putVarint(p, len);
}

// google.protobuf.Timestamp from milliseconds: whole seconds towards minus infinity and
// non-negative nanoseconds; proto3 leaves zero fields out.
struct Timestamp {
  int64_t seconds;
  int32_t nanos;
  size_t size() const {
    return (seconds ? 1 + varintSize(static_cast<uint64_t>(seconds)) : 0) +
           (nanos ? 1 + varintSize(static_cast<uint64_t>(static_cast<int64_t>(nanos))) : 0);
  }
};

Timestamp timestamp(int64_t ms) {
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return {secs, static_cast<int32_t>((ms - secs * 1000) * 1000000)};
}

// The value message (counter, gauge or summary) of one sample, without its header.
size_t valueSize(const Metric& m, MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return kDoubleField +
             (m.createdTimestampMs ? bytesField(timestamp(*m.createdTimestampMs).size()) : 0);
    case MetricType::kGauge:
      return kDoubleField;
    case MetricType::kSummary: {
      const Summary& sum = summaryOf(m);
      return 1 + varintSize(sum.count) + kDoubleField +
             sum.quantiles.size() * bytesField(2 * kDoubleField);
    }
  }
  return 0;
}

size_t labelSize(const Label& lp) {
  return bytesField(lp.name.size()) + bytesField(lp.value.size());
}

size_t metricSize(const Metric& m, MetricType type) {
  size_t n = bytesField(valueSize(m, type));
  for (const Label lp : m.labels()) n += bytesField(labelSize(lp));
  return n;
}

int valueField(MetricType type) {
  switch (type) {
    case MetricType::kGauge:
      return 2;
    case MetricType::kCounter:
      return 3;
    case MetricType::kSummary:
      return 4;
  }
  return 2;
}

uint64_t typeNumber(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return 0;
    case MetricType::kGauge:
      return 1;
    case MetricType::kSummary:
      return 2;
  }
  return 1;
}

char* putMetric(char* p, const Metric& m, MetricType type, size_t size) {
  p = putHeader(p, 4, size);
  for (const Label lp : m.labels()) {
    p = putHeader(p, 1, labelSize(lp));
    p = putBytes(p, 1, lp.name);
    p = putBytes(p, 2, lp.value);
  }
  p = putHeader(p, valueField(type), valueSize(m, type));
  if (type == MetricType::kSummary) {
    const Summary& sum = summaryOf(m);
    *p++ = static_cast<char>(tag(1, kVarint));
    p = putVarint(p, sum.count);
    p = putDouble(p, 2, sum.sum);
    for (const auto& q : sum.quantiles) {
      p = putHeader(p, 3, 2 * kDoubleField);
      p = putDouble(p, 1, q.quantile);
      p = putDouble(p, 2, q.value);
    }
    return p;
  }
  p = putDouble(p, 1, m.value);
  if (type == MetricType::kCounter && m.createdTimestampMs) {
    const Timestamp ts = timestamp(*m.createdTimestampMs);
    p = putHeader(p, 3, ts.size());
    if (ts.seconds) {
      *p++ = static_cast<char>(tag(1, kVarint));
      p = putVarint(p, static_cast<uint64_t>(ts.seconds));
    }
    if (ts.nanos) {
      *p++ = static_cast<char>(tag(2, kVarint));
      p = putVarint(p, static_cast<uint64_t>(static_cast<int64_t>(ts.nanos)));
    }
  }
  return p;
}

}  // namespace wire

}  // namespace

void Encoder::encodeDelimited(const MetricFamily& family) {
  // Sizes first: the family's length leads it, and each sample's leads the sample.
  sizes_.clear();
  const size_t fields =
      wire::bytesField(family.name.size()) + wire::bytesField(family.help.size()) + 2;
  size_t body = fields;
  for (const Metric& m : family.metrics) {
    sizes_.push_back(wire::metricSize(m, family.type));
    body += wire::bytesField(sizes_.back());
  }
  const size_t head = wire::varintSize(body) + fields;
  size_t at = buf_.size();
  buf_.resize(at + head);
  char* p = buf_.data() + at;
  p = wire::putVarint(p, body);
  p = wire::putBytes(p, 1, family.name);
  p = wire::putBytes(p, 2, family.help);
  *p++ = static_cast<char>(wire::tag(3, wire::kVarint));
  *p++ = static_cast<char>(wire::typeNumber(family.type));
  for (size_t i = 0; i < family.metrics.size(); ++i) {
    at = buf_.size();
    buf_.resize(at + wire::bytesField(sizes_[i]));
    wire::putMetric(buf_.data() + at, family.metrics[i], family.type, sizes_[i]);
    if (buf_.size() >= flushBytes_ && !flush()) return;
  }
}

}  // namespace vux::prom
