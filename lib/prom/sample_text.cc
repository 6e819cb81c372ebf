/*
 * Turns one sample into a single line for the registry's error messages: its labels in order, then
 * the type word, then either the plain value or a summary's count, sum and quantiles.
 */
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
  }
  return "untyped";  // the formats' word for a type they do not know
}

// The reference points into `m` or at a shared static Summary, so it must not outlive `m`.
const Summary& summaryOf(const Metric& m) {
  static const Summary kNone;
  return m.summary ? *m.summary : kNone;
}

std::string sampleText(const Metric& m) {
  std::string s;
  for (const Label lp : m.labels()) {
    // Quoting escapes line breaks and bytes that are not UTF-8; addSample passes samples here
    // whose values failed that check.
    s += "label:{name:" + text::goQuote(lp.name) + " value:" + text::goQuote(lp.value) + "} ";
  }
  s += typeWord(m.type);
  s += ":{";
  if (m.type == MetricType::kSummary) {
    const Summary& sum = summaryOf(m);
    s += "sample_count:" + std::to_string(sum.count) + " sample_sum:";
    appendValue(s, sum.sum);
    for (const auto& q : sum.quantiles) {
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
