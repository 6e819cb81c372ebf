#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/result.h"

// The query API's answer (Prometheus's /api/v1/query, which VictoriaMetrics and others
// speak too), read in one pass on the project's JSON reader into what a bill needs: each
// series' labels and its points. Anything else in the answer is skipped.
namespace vux::bill {

struct Point {
  int64_t t = 0;  // milliseconds since the epoch
  double v = 0;   // NaN for a staleness marker (as VictoriaMetrics returns them)
};

struct Series {
  // The labels, __name__ included, sorted by name.
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<Point> points;  // a vector's one value, or a matrix's values in time order

  // The value of label `name`, or "" (the query API's absent label).
  const std::string& label(std::string_view name) const;
};

struct Answer {
  // "success", or "error" with the store's errorType and error text (no series then).
  std::string status;
  std::string errorType, error;
  // What the store warned of: with a remote read or a Thanos store that failed in part,
  // the answer may lack series.
  std::vector<std::string> warnings;
  std::vector<Series> series;
};

// Reads `body`, the answer to a query that returns a vector or a matrix, or the API's
// error object. A failure names what was wrong: JSON that is not valid or ends early, or
// a shape other than the API's.
Result<Answer> decodeAnswer(std::string_view body);

}  // namespace vux::bill
