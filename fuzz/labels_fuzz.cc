// The exposition of label bytes that arrive from outside (VM, tap and account names): the
// collector's label text, a constant sample and the text encoder. A strict reader of the
// text format written here must read the sample line back to the same label value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "metrics/collector.h"
#include "prom/expose.h"
#include "prom/prom.h"
#include "text/utf8.h"

namespace {

class StringOutput : public vux::prom::Output {
 public:
  bool write(std::string_view data) override {
    text.append(data);
    return true;
  }
  std::string text;
};

// Reads the one sample line `name{vm="..."} 1` strictly: only the escapes \\ \" \n, no
// raw newline, valid UTF-8, nothing after the value.
std::optional<std::string> readLabel(std::string_view line, std::string_view name) {
  std::string head = std::string(name) + "{vm=\"";
  if (line.substr(0, head.size()) != head) return std::nullopt;
  std::string value;
  size_t i = head.size();
  for (;; ++i) {
    if (i >= line.size() || line[i] == '\n') return std::nullopt;
    if (line[i] == '"') break;
    if (line[i] == '\\') {
      if (++i >= line.size()) return std::nullopt;
      switch (line[i]) {
        case '\\':
          value += '\\';
          break;
        case '"':
          value += '"';
          break;
        case 'n':
          value += '\n';
          break;
        default:
          return std::nullopt;
      }
      continue;
    }
    value += line[i];
  }
  if (line.substr(i) != "\"} 1") return std::nullopt;
  if (!vux::text::validUtf8(value)) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto desc = vux::prom::Desc::make("vux_fuzz_total", "Fuzzed label.", {"vm"});
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string label = vux::labelText(raw);

  auto sample = vux::prom::newConstMetric(desc, vux::prom::MetricType::kCounter, 1, {label});
  if (!sample.ok()) std::abort();  // the label text is always publishable
  vux::prom::MetricFamily family{
      "vux_fuzz_total", "Fuzzed label.", vux::prom::MetricType::kCounter, {}};
  family.metrics.push_back(std::move(*sample));
  // The same value given shared makes the same sample.
  const vux::prom::LabelValue shared(label);
  auto viaShared = vux::prom::newConstMetricShared(desc, vux::prom::MetricType::kCounter, 1,
                                                   std::span(&shared, 1));
  if (!viaShared.ok() || viaShared->labels()[0].value != label) std::abort();

  StringOutput out;
  {
    vux::prom::Encoder encoder(vux::prom::Format::kText, out);
    if (!encoder.encode(family)) std::abort();
  }
  // Three lines: HELP, TYPE, the sample; each ends in one newline.
  std::string_view text = out.text;
  const std::string_view prefix =
      "# HELP vux_fuzz_total Fuzzed label.\n# TYPE vux_fuzz_total counter\n";
  if (text.substr(0, prefix.size()) != prefix || text.back() != '\n') std::abort();
  std::string_view line = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  auto value = readLabel(line, "vux_fuzz_total");
  if (!value || *value != label) std::abort();
  // Valid UTF-8 is published as it is.
  if (vux::text::validUtf8(raw) && label != raw) std::abort();
  return 0;
}
