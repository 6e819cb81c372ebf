// The client data model's messages through libprotobuf: the two text renderings, and the
// messages that the hand-written wire format (expose_wire.cc) is held equal to.
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "prom/expose.h"
#include "prom/sample_text.h"

namespace vux::prom {

namespace dto = io::prometheus::client;

// Builds the whole message in memory, one Metric per sample. The type is looked at twice, once per
// sample to choose the value message and once at the end for the family's own type, so a new
// MetricType needs a case in both switches; neither has a default.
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
    switch (family.type) {
      case MetricType::kCounter: {
        auto* c = pm->mutable_counter();
        c->set_value(m.value);
        if (m.createdTimestampMs) {
          int64_t ms = *m.createdTimestampMs;
          // Division rounds towards zero, so negative times are rounded away from it to keep the
          // nanoseconds non-negative: -1500 ms gives -(2499 / 1000) = -2 s, then (-1500 + 2000) *
          // 1000000 = 500000000 ns.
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
  }
  return f;
}

// Lets protobuf's serialisers write into the encoder's buffer.
class Encoder::Stream : public google::protobuf::io::CopyingOutputStream {
 public:
  explicit Stream(Encoder& e) : e_(e) {}
  // append() returns nothing, so a refusal by the output is read from failed_; returning false
  // makes the adaptor stop accepting data from the printer.
  bool Write(const void* data, int size) override {
    e_.append(std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
    return !e_.failed_;
  }

 private:
  Encoder& e_;
};

void Encoder::encodeProto(const MetricFamily& family) {
  dto::MetricFamily msg = toProto(family);
  Stream stream(*this);
  {
    // The adaptor collects up to 4096 bytes of its own before it calls Write(). It must be flushed
    // before the append below, or the newline would land ahead of the message's tail.
    google::protobuf::io::CopyingOutputStreamAdaptor adaptor(&stream, 4096);
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(format_ == Format::kProtoCompactText);
    printer.Print(msg, &adaptor);
    adaptor.Flush();
  }
  // Single-line mode ends without a newline, while the multi-line form already ends each field
  // with one.
  if (format_ == Format::kProtoCompactText) append("\n");
}

}  // namespace vux::prom
