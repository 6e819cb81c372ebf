#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/result.h"

// The times of the command line and of the query API: milliseconds since the Unix epoch,
// the resolution both Prometheus and VictoriaMetrics store.
namespace vux::bill {

// `s` as RFC 3339 ("2026-12-01T00:00:00Z", "2026-12-01T01:00:00.5+01:00") or as Unix
// seconds ("1798761600", "1798761600.250"). A time finer than a millisecond is refused
// rather than rounded, so a period's edges are never moved.
Result<int64_t> parseTime(std::string_view s);

// `ms` as RFC 3339 in UTC, with milliseconds only when there are some.
std::string formatTime(int64_t ms);

// `ms` as the decimal seconds the query API takes ("1798761599.999").
std::string apiTime(int64_t ms);

// A PromQL duration of whole milliseconds ("86400000ms"), understood by both engines.
std::string promDuration(int64_t ms);

}  // namespace vux::bill
