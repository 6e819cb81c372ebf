#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "decode.h"
#include "text/result.h"

// The query API of a Prometheus-compatible store: instant queries and range queries,
// each one POST, answered within a time limit or failed. Queries may run side by side.
namespace vux::bill {

class Store {
 public:
  // `base` is the API's root ("http://vm:8428", "http://vmselect:8481/select/0/prometheus"),
  // with a query string to send with every query if need be ("...?extra_label=dc=a").
  Store(std::string base, std::chrono::milliseconds timeout);

  // /api/v1/query at `at` (milliseconds).
  Result<Answer> instant(const std::string& query, int64_t at);
  // /api/v1/query_range from `start` to `end` every `step` (milliseconds).
  Result<Answer> range(const std::string& query, int64_t start, int64_t end, int64_t step);

  size_t queries() const { return queries_; }
  size_t bytesRead() const { return bytes_; }

 private:
  Result<Answer> post(const std::string& path, const std::string& form, const std::string& query);

  std::string base_;
  std::string params_;  // the URL's query string, sent with every query
  std::string shown_;   // the root without any password, for messages
  std::chrono::milliseconds timeout_;
  // Counted from the threads that query side by side.
  std::atomic<size_t> queries_ = 0;
  std::atomic<size_t> bytes_ = 0;
};

// The largest answer read, after gzip decoding; the planner keeps answers well below it.
inline constexpr size_t kMaxAnswer = size_t{256} << 20;

}  // namespace vux::bill
