#include "store.h"

#include <fmt/format.h>

#include <utility>

#include "httpc/exchange.h"
#include "text/utf8.h"
#include "timeparse.h"

namespace vux::bill {

namespace {

// The URL without the password of its user part, if any.
std::string withoutPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t pathStart = url.find_first_of("/?#", hostStart);
  const size_t at = url.rfind('@', pathStart == std::string::npos ? url.size() : pathStart);
  if (at == std::string::npos || at < hostStart) return url;
  const size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":xxxxx" + url.substr(at);
}

// The first part of a text for a message, on one line.
std::string excerpt(std::string_view s) {
  constexpr size_t kMax = 200;
  std::string cut(s.substr(0, kMax));
  return text::goQuote(cut) + (s.size() > kMax ? "..." : "");
}

}  // namespace

Store::Store(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), timeout_(timeout) {
  // A query string goes with every query (VictoriaMetrics's extra_label=, for a tenant).
  if (size_t q = base_.find('?'); q != std::string::npos) {
    params_ = base_.substr(q + 1);
    base_.resize(q);
  }
  if (size_t hash = params_.find('#'); hash != std::string::npos) params_.resize(hash);
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  shown_ = withoutPassword(base_);
}

Result<Answer> Store::instant(const std::string& query, int64_t at) {
  return post("/api/v1/query", "query=" + httpc::escape(query) + "&time=" + apiTime(at), query);
}

Result<Answer> Store::range(const std::string& query, int64_t start, int64_t end, int64_t step) {
  // nocache: VictoriaMetrics would otherwise move the points to multiples of the step.
  return post("/api/v1/query_range",
              "query=" + httpc::escape(query) + "&start=" + apiTime(start) +
                  "&end=" + apiTime(end) + "&step=" + apiTime(step) + "&nocache=1",
              query);
}

Result<Answer> Store::post(const std::string& path, const std::string& form,
                           const std::string& query) {
  ++queries_;
  httpc::Request req;
  req.url = base_ + path;
  req.form = params_.empty() ? form : form + "&" + params_;
  req.timeout = timeout_;
  req.maxBody = kMaxAnswer;
  req.keepErrorBody = true;
  httpc::Exchange ex = httpc::perform(req);
  const std::string where = fmt::format("{}{} (query {})", shown_, path, excerpt(query));
  if (!ex.headersDone) {
    std::string cause = ex.timedOut ? fmt::format("no answer within {} s", timeout_.count() / 1000)
                        : !ex.keepFailure.empty() ? ex.keepFailure
                        : ex.cause.empty()        ? "no answer"
                                                  : withoutPassword(ex.cause);
    return fail(fmt::format("{}: {}", where, cause));
  }
  if (!ex.keepFailure.empty()) return fail(fmt::format("{}: {}", where, ex.keepFailure));
  if (ex.code != 0) {
    return fail(fmt::format(
        "{}: the answer was cut short: {}", where,
        ex.timedOut ? fmt::format("no whole answer within {} s", timeout_.count() / 1000)
                    : withoutPassword(ex.cause)));
  }
  bytes_ += ex.body.size();
  if (ex.status != 200) {
    // The API's error object says why (bad_data, execution, timeout, too many samples).
    auto decoded = decodeAnswer(ex.body);
    if (decoded && decoded->status == "error") {
      return fail(fmt::format("{}: HTTP status {}: {}: {}", where, ex.status, decoded->errorType,
                              decoded->error));
    }
    return fail(fmt::format("{}: HTTP status {}: {}", where, ex.status, excerpt(ex.body)));
  }
  auto decoded = decodeAnswer(ex.body);
  if (!decoded) return fail(fmt::format("{}: {}", where, decoded.error()));
  if (decoded->status == "error") {
    return fail(fmt::format("{}: the store answered an error: {}: {}", where, decoded->errorType,
                            decoded->error));
  }
  if (!decoded->warnings.empty()) {
    // A warning may mean a part of the data was not read: no bill rather than a short one.
    return fail(fmt::format("{}: the store warned that its answer may be incomplete: {}", where,
                            excerpt(decoded->warnings.front())));
  }
  return decoded;
}

}  // namespace vux::bill
