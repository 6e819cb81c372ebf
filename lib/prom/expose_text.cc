// The text exposition format 0.0.4.
#include <cstring>

#include "prom/expose.h"
#include "prom/sample_text.h"
#include "prom/value.h"

namespace vux::prom {

// Appends to `out` without clearing it. Working byte by byte is enough for UTF-8, whose multi-byte
// characters contain no ASCII bytes.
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
  // Writes one sample line. A null extraName means no extra label, and extraValue is then ignored;
  // without any label the braces go too, as in "process_open_fds 12".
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
      // The quantile is added after the descriptor's labels: kind="stw",quantile="0.5".
      for (const auto& q : sum.quantiles) line(m, "", "quantile", q.quantile, q.value);
      line(m, "_sum", nullptr, 0, sum.sum);
      line(m, "_count", nullptr, 0, static_cast<double>(sum.count));
    } else {
      line(m, "", nullptr, 0, m.value);
    }
    // Checked after a whole sample, so a summary's lines are buffered together and the buffer can
    // pass flushBytes_ by up to one sample. What remains after the last sample stays in buf_ for
    // the flush at the family's end.
    if (b.size() >= flushBytes_ && !flush()) return;
  }
}

}  // namespace vux::prom
