/*
 * Writes metric families as text, delimited protobuf or protobuf text, through one buffer that is
 * drained into the output. Encoder::encode() picks the format and flushes at the end of the
 * family; the format-specific methods also flush on the way once the buffer is full enough. A
 * refused write sets failed_, which stays set and stops further output. The delimited form is laid
 * out by hand in two passes, sizes first and bytes second, so the size functions and the put
 * functions in wire must agree exactly. The protobuf text forms go through toProto() and the
 * library's printer instead.
 */
#include "prom/expose.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <cstring>

#include "prom/sample_text.h"
#include "prom/value.h"

namespace vux::prom {

namespace dto = io::prometheus::client;

// Works byte by byte; multi-byte UTF-8 passes unchanged because its bytes never equal one of the
// ASCII characters tested here.
void appendEscaped(std::string& out, std::string_view s, bool escapeQuote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escapeQuote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

dto::MetricFamily toProto(const MetricFamily& family) {
  dto::MetricFamily f;
  f.set_name(family.name);
  f.set_help(family.help);
  for (const Metric& m : family.metrics) {
    dto::Metric* pm = f.add_metric();
    for (const Label lp : m.labels()) {
      auto* l = pm->add_label();
      l->set_name(std::string(lp.name));
      l->set_value(std::string(lp.value));
    }
    // The family's type, not the sample's own, selects the value message, as in the other
    // encoders.
    switch (family.type) {
      case MetricType::kCounter: {
        auto* c = pm->mutable_counter();
        c->set_value(m.value);
        if (m.createdTimestampMs) {
          int64_t ms = *m.createdTimestampMs;
          // Rounds towards minus infinity so that the nanoseconds are never negative: -1 ms
          // becomes -1 s plus 999000000 ns, while -1000 ms stays exactly -1 s.
          int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
          c->mutable_created_timestamp()->set_seconds(secs);
          c->mutable_created_timestamp()->set_nanos(
              static_cast<int32_t>((ms - secs * 1000) * 1000000));
        }
        break;
      }
      case MetricType::kGauge:
        pm->mutable_gauge()->set_value(m.value);
        break;
      case MetricType::kUntyped:
        pm->mutable_untyped()->set_value(m.value);
        break;
      case MetricType::kSummary: {
        auto* s = pm->mutable_summary();
        const Summary& sum = summaryOf(m);
        s->set_sample_count(sum.count);
        s->set_sample_sum(sum.sum);
        for (const auto& q : sum.quantiles) {
          auto* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
    }
  }
  switch (family.type) {
    case MetricType::kCounter:
      f.set_type(dto::COUNTER);
      break;
    case MetricType::kGauge:
      f.set_type(dto::GAUGE);
      break;
    case MetricType::kSummary:
      f.set_type(dto::SUMMARY);
      break;
    case MetricType::kUntyped:
      f.set_type(dto::UNTYPED);
      break;
  }
  return f;
}

// Lets protobuf's serialisers write into the encoder's buffer.
class Encoder::Stream : public google::protobuf::io::CopyingOutputStream {
 public:
  explicit Stream(Encoder& e) : e_(e) {}
  // Returning false after a refusal tells the protobuf adaptor to stop producing output.
  bool Write(const void* data, int size) override {
    e_.append(std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
    return !e_.failed_;
  }

 private:
  Encoder& e_;
};

Encoder::Encoder(Format format, Output& out, size_t flushBytes)
    : format_(format), out_(out), flushBytes_(flushBytes) {}
Encoder::~Encoder() = default;

// A piece is added whole before the size is tested, so the buffer can exceed flushBytes_ by up to
// that piece.
void Encoder::append(std::string_view data) {
  buf_.append(data);
  if (buf_.size() >= flushBytes_) flush();
}

// The peak is taken before the buffer is emptied. The buffer is cleared even after a refusal, so a
// failed encoder does not pile up data.
bool Encoder::flush() {
  peak_ = std::max(peak_, buf_.size());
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

void Encoder::encodeText(const MetricFamily& family) {
  const std::string& name = family.name;
  std::string& b = buf_;
  b += "# HELP ";
  b += name;
  b += ' ';
  appendEscaped(b, family.help, false);
  b += "\n# TYPE ";
  b += name;
  b += ' ';
  b += typeWord(family.type);
  b += '\n';
  // Writes one sample line. Braces appear only if there is a label or an extra one, and the extra
  // label comes last, as in m{a="1",quantile="..."}.
  auto line = [&](const Metric& m, std::string_view suffix, const char* extraName,
                  double extraValue, double value) {
    b += name;
    b += suffix;
    const Labels labels = m.labels();
    if (!labels.empty() || extraName) {
      b += '{';
      bool first = true;
      for (const Label lp : labels) {
        if (!first) b += ',';
        first = false;
        b += lp.name;
        b += "=\"";
        appendEscaped(b, lp.value, true);
        b += '"';
      }
      if (extraName) {
        // `first` is still true when the sample has no labels of its own, and then no comma may
        // lead.
        if (!first) b += ',';
        b += extraName;
        b += "=\"";
        appendValue(b, extraValue);
        b += '"';
      }
      b += '}';
    }
    b += ' ';
    appendValue(b, value);
    b += '\n';
  };
  for (const Metric& m : family.metrics) {
    if (family.type == MetricType::kSummary) {
      const Summary& sum = summaryOf(m);
      for (const auto& q : sum.quantiles) line(m, "", "quantile", q.quantile, q.value);
      line(m, "_sum", nullptr, 0, sum.sum);
      line(m, "_count", nullptr, 0, static_cast<double>(sum.count));
    } else {
      line(m, "", nullptr, 0, m.value);
    }
    // Tested between samples, so a flush here ends on a complete sample; once the output refuses,
    // the remaining samples are skipped.
    if (b.size() >= flushBytes_ && !flush()) return;
  }
}

namespace {

// The client data model's wire format, written by hand: every field this exposition sets,
// in field-number order, as the generated serialiser lays it out.
namespace wire {

constexpr uint8_t kVarint = 0, kFixed64 = 1, kBytes = 2;
// Field number in the upper bits, wire kind in the lower three: field 4 with kBytes is 4 << 3 | 2
// = 34. One byte is enough only for fields up to 15, which the size functions rely on.
constexpr uint8_t tag(int field, uint8_t kind) { return static_cast<uint8_t>(field << 3 | kind); }

// Seven bits of the value go into each byte: 127 takes one byte, 300 two, and a value with the top
// bit set ten. Must match putVarint().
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
// One tag byte and eight bytes of value.
constexpr size_t kDoubleField = 9;

// Low seven bits first, with the high bit marking that more follow: 300 becomes 0xAC 0x02. Like
// the other put functions it checks no bounds and returns the position after what it wrote, so the
// caller must have made room.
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
  // Shifting out the low byte first gives little-endian order whatever the host's own order is.
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
  return p;
}

// Writes only the tag and length; the caller must follow with exactly `len` bytes.
char* putHeader(char* p, int field, size_t len) {
  *p++ = static_cast<char>(tag(field, kBytes));
  return putVarint(p, len);
}

// google.protobuf.Timestamp from milliseconds: whole seconds towards minus infinity and
// non-negative nanoseconds; proto3 leaves zero fields out.
struct Timestamp {
  int64_t seconds;
  int32_t nanos;
  // Must mirror the conditions in putMetric(). 1500 ms is 1 s and 500000000 ns: 2 + 6 = 8 bytes.
  // Negative seconds are widened to 64 bits unsigned and take ten bytes plus the tag.
  size_t size() const {
    return (seconds ? 1 + varintSize(static_cast<uint64_t>(seconds)) : 0) +
           (nanos ? 1 + varintSize(static_cast<uint64_t>(static_cast<int64_t>(nanos))) : 0);
  }
};

Timestamp timestamp(int64_t ms) {
  // For -1500 ms this gives -2 s, leaving 500 ms, or 500000000 ns.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return {secs, static_cast<int32_t>((ms - secs * 1000) * 1000000)};
}

// The value message (counter, gauge, untyped or summary) of one sample, without its header.
size_t valueSize(const Metric& m, MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      // A creation time of exactly 0 ms has an empty body but still costs two bytes for tag and
      // length, so its presence is kept.
      return kDoubleField +
             (m.createdTimestampMs ? bytesField(timestamp(*m.createdTimestampMs).size()) : 0);
    case MetricType::kGauge:
    case MetricType::kUntyped:
      return kDoubleField;
    case MetricType::kSummary: {
      const Summary& sum = summaryOf(m);
      // Each quantile holds two doubles, 18 bytes, or 20 with its header. A count of 5 and two
      // quantiles make 2 + 9 + 40 = 51 bytes.
      return 1 + varintSize(sum.count) + kDoubleField +
             sum.quantiles.size() * bytesField(2 * kDoubleField);
    }
  }
  return 0;
}

size_t labelSize(const Label& lp) {
  return bytesField(lp.name.size()) + bytesField(lp.value.size());
}

// Leaves out the sample's own header. A gauge with the label a="1" takes 11 bytes for the value
// and 8 for the label, 19 in total.
size_t metricSize(const Metric& m, MetricType type) {
  size_t n = bytesField(valueSize(m, type));
  for (const Label lp : m.labels()) n += bytesField(labelSize(lp));
  return n;
}

// Field numbers inside a sample; they differ from the enum values of typeNumber(), where a counter
// is 0 and not 3.
int valueField(MetricType type) {
  switch (type) {
    case MetricType::kGauge:
      return 2;
    case MetricType::kCounter:
      return 3;
    case MetricType::kSummary:
      return 4;
    case MetricType::kUntyped:
      return 5;
  }
  return 5;
}

// Each result is below 128, so encodeDelimited() can store it as a single byte without
// putVarint().
uint64_t typeNumber(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return 0;
    case MetricType::kGauge:
      return 1;
    case MetricType::kSummary:
      return 2;
    case MetricType::kUntyped:
      return 3;
  }
  return 3;
}

// `size` must be metricSize() of the same sample and type, and `p` must have room for
// bytesField(size) bytes. Labels are field 1, so they go before the value message, whose field is
// 2 to 5.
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
  // Written even when the value is zero, as valueSize() assumes; only the parts of a timestamp are
  // left out at zero.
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
  // The 2 is the type field, one tag byte and one value byte. Name "m" and help "h" give 3 + 3 + 2
  // = 8.
  const size_t fields =
      wire::bytesField(family.name.size()) + wire::bytesField(family.help.size()) + 2;
  size_t body = fields;
  for (const Metric& m : family.metrics) {
    // Kept for the second pass, which needs each size before the sample's bytes. With the 19-byte
    // gauge from metricSize(), body is 8 + 21 = 29 and head below is 1 + 8 = 9.
    sizes_.push_back(wire::metricSize(m, family.type));
    body += wire::bytesField(sizes_.back());
  }
  const size_t head = wire::varintSize(body) + fields;
  // An offset and not a pointer, because resize() may move the storage; `p` is valid only until
  // the next resize.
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
    // Room is made one sample at a time, so a large family can be flushed in between although its
    // full length has already been written.
    buf_.resize(at + wire::bytesField(sizes_[i]));
    wire::putMetric(buf_.data() + at, family.metrics[i], family.type, sizes_[i]);
    if (buf_.size() >= flushBytes_ && !flush()) return;
  }
}

void Encoder::encodeProto(const MetricFamily& family) {
  dto::MetricFamily msg = toProto(family);
  Stream stream(*this);
  {
    // The inner scope destroys the adaptor before the newline is appended, so no bytes of the
    // message can arrive after it. The adaptor collects blocks of 4096 bytes and passes them to
    // Stream::Write().
    google::protobuf::io::CopyingOutputStreamAdaptor adaptor(&stream, 4096);
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(format_ == Format::kProtoCompactText);
    printer.Print(msg, &adaptor);
    adaptor.Flush();
  }
  // Single-line mode does not end the message with a newline, which this format needs between
  // families.
  if (format_ == Format::kProtoCompactText) append("\n");
}

}  // namespace vux::prom
