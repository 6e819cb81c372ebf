// The query API's answer, as vux-bill reads it: whatever arrives, text the JSON reader
// refuses is refused; a decoded answer's series have sorted labels, each name once, and
// points in strictly increasing time; and those points, billed, give no negative or NaN
// amount.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decode.h"
#include "json/json.h"
#include "json_ignore.h"
#include "ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = vux::bill::decodeAnswer(text);
  vux::fuzz::IgnoreJson ignore;
  const bool wellFormed = vux::json::read(text, ignore).ok();
  if (answer.ok() && !wellFormed) std::abort();
  if (!answer.ok()) return 0;
  // A day from the epoch: 288 intervals, so that the ledger stays small.
  vux::bill::Ledger ledger(0, 86400000, true);
  for (const auto& s : answer->series) {
    for (size_t i = 1; i < s.labels.size(); ++i) {
      if (!(s.labels[i - 1].first < s.labels[i].first)) std::abort();
    }
    for (size_t i = 1; i < s.points.size(); ++i) {
      if (s.points[i - 1].t >= s.points[i].t) std::abort();
    }
    const vux::bill::Timeline tl{vux::bill::Family::kTransit,
                                 s.label("host"),
                                 s.label("tap"),
                                 s.label("vm"),
                                 s.label("direction") == "tx" ? "tx" : "rx",
                                 s.label("protocol") == "v6" ? "v6" : "v4"};
    for (const auto& p : s.points) {
      if (!ledger.add(tl, s.label("account"), p.t, p.v).ok()) break;
    }
  }
  for (const auto& row : ledger.rows()) {
    for (double v : {row.transitV4, row.transitV6, row.tap, row.p95}) {
      if (std::isnan(v) || v < 0) std::abort();
    }
  }
  return 0;
}
