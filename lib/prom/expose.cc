#include "prom/expose.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include "prom/sample_text.h"
#include "prom/value.h"

namespace vux::prom {

namespace dto = io::prometheus::client;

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
    for (const auto& lp : m.labels) {
      auto* l = pm->add_label();
      l->set_name(lp.name);
      l->set_value(lp.value);
    }
    switch (family.type) {
      case MetricType::kCounter: {
        auto* c = pm->mutable_counter();
        c->set_value(m.value);
        if (m.createdTimestampMs) {
          int64_t ms = *m.createdTimestampMs;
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
        s->set_sample_count(m.sampleCount);
        s->set_sample_sum(m.sampleSum);
        for (const auto& q : m.quantiles) {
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

void Encoder::append(std::string_view data) {
  buf_.append(data);
  if (buf_.size() >= flushBytes_) flush();
}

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
  } else {
    encodeProto(family);
  }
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
  auto line = [&](const Metric& m, std::string_view suffix, const char* extraName,
                  double extraValue, double value) {
    b += name;
    b += suffix;
    if (!m.labels.empty() || extraName) {
      b += '{';
      bool first = true;
      for (const auto& lp : m.labels) {
        if (!first) b += ',';
        first = false;
        b += lp.name;
        b += "=\"";
        appendEscaped(b, lp.value, true);
        b += '"';
      }
      if (extraName) {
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
      for (const auto& q : m.quantiles) line(m, "", "quantile", q.quantile, q.value);
      line(m, "_sum", nullptr, 0, m.sampleSum);
      line(m, "_count", nullptr, 0, static_cast<double>(m.sampleCount));
    } else {
      line(m, "", nullptr, 0, m.value);
    }
    if (b.size() >= flushBytes_ && !flush()) return;
  }
}

void Encoder::encodeProto(const MetricFamily& family) {
  dto::MetricFamily msg = toProto(family);
  Stream stream(*this);
  {
    google::protobuf::io::CopyingOutputStreamAdaptor adaptor(&stream, 4096);
    if (format_ == Format::kProtoDelimited) {
      google::protobuf::io::CodedOutputStream coded(&adaptor);
      coded.WriteVarint32(static_cast<uint32_t>(msg.ByteSizeLong()));
      msg.SerializeWithCachedSizes(&coded);
    } else {
      google::protobuf::TextFormat::Printer printer;
      printer.SetSingleLineMode(format_ == Format::kProtoCompactText);
      printer.Print(msg, &adaptor);
    }
    adaptor.Flush();
  }
  if (format_ == Format::kProtoCompactText) append("\n");
}

}  // namespace vux::prom
