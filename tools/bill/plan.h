#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger.h"

// How a bill is asked of the store: the period cut into chunks whose queries stay inside
// the stores' limits, and the PromQL texts. Pure.
namespace vux::bill {

inline constexpr const char* kTransitFamily = "vux_vm_transit_bytes_total";
inline constexpr const char* kTapFamily = "vux_vm_bytes_total";

const char* familyName(Family f);

// One stretch of the period: samples at start <= t < end.
struct Chunk {
  int64_t start = 0, end = 0;
};

// [from, to) cut into chunks of at most `length` milliseconds; the cuts fall on whole
// multiples of `length` after `from`, the last chunk may be shorter.
std::vector<Chunk> chunks(int64_t from, int64_t to, int64_t length);

// The chunk length for `series` series scraped at most every `minInterval` ms, so that a
// query over a chunk reads at most `maxSamples` samples; whole 5-minute intervals, at
// least one, at most a day.
int64_t chunkLength(size_t series, int64_t minInterval, size_t maxSamples);

// What the store's summaries of a chunk say about one counter.
struct ChunkView {
  size_t seriesWithValues = 0;  // its series (one per account) with a value in the chunk
  std::string account;          // the account of that series, when there is one
  bool nan = false;             // a summary value was NaN
  bool reset = false;           // resets() found a reset within the chunk and the overlap
  bool gap = false;             // an interval without a value lies between two with one
};

// Whether an interval of the period without a sample lies between the counter's previous
// sample (`previous`, if any; before the period it counts as the interval before the
// first) and the first of `times` (in order), or between two of them. Across such a gap
// the raw samples tell apart the step over the gap, spread over its intervals, and the
// steps after it, which belong to their own interval only.
bool hasGap(int64_t from, const std::optional<int64_t>& previous,
            const std::vector<int64_t>& times);

// Whether a counter's steps in a chunk are the differences of its 5-minute last values, so
// that its raw samples need not be read: no reset in the chunk, nor in the step into it
// (its previous sample lies in the overlap the resets were counted over, in the same
// series), one series only, no gap. `state` is where the counter stood before the chunk (null:
// a new counter, whose first value counts whole). Otherwise the raw samples decide.
bool summable(const TimelineState* state, const ChunkView& view, int64_t chunkStart,
              int64_t overlap);

// `s` as a PromQL string literal in double quotes.
std::string promString(std::string_view s);

// `s` matched literally by an RE2 regular expression (what =~ takes).
std::string regexQuote(std::string_view s);

// A label matcher: name="value" for one value, name=~"v1|v2|..." for several.
std::string matcher(std::string_view name, const std::vector<std::string>& values);

// `values` (sorted, no duplicates) cut into groups of at most `maxCount` whose matcher
// stays under `maxChars`.
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& values,
                                              size_t maxChars, size_t maxCount = SIZE_MAX);

// How many taps' raw samples over `range` one query may read within `maxSamples`, their
// series scraped at most every `minInterval`: at least one.
size_t tapsPerQuery(int64_t range, int64_t minInterval, size_t maxSamples);

// The selector of one family, with the given matchers ("" for none).
std::string selector(Family f, const std::string& matchers);

}  // namespace vux::bill
