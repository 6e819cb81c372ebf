#include "prom/sample_text.h"

#include "prom/value.h"
#include "text/utf8.h"

namespace vux::prom {

const char* typeWord(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

std::string sampleText(const Metric& m) {
  std::string s;
  for (const auto& lp : m.labels) {
    s += "label:{name:" + text::goQuote(lp.name) + " value:" + text::goQuote(lp.value) + "} ";
  }
  s += typeWord(m.type);
  s += ":{";
  if (m.type == MetricType::kSummary) {
    s += "sample_count:" + std::to_string(m.sampleCount) + " sample_sum:";
    appendValue(s, m.sampleSum);
    for (const auto& q : m.quantiles) {
      s += " quantile:{quantile:";
      appendValue(s, q.quantile);
      s += " value:";
      appendValue(s, q.value);
      s += '}';
    }
  } else {
    s += "value:";
    appendValue(s, m.value);
  }
  s += '}';
  return s;
}

}  // namespace vux::prom
