#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "format.h"
#include "store.h"
#include "text/result.h"

// Making a bill from the store: what is asked, in what order, and how the answers go into
// the ledger.
namespace vux::bill {

// How far back before the period a counter's last sample is looked for. A counter with a
// sample in that time is bridged from it; one without is new, and its first value counts.
inline constexpr int64_t kLookbackMs = int64_t{31} * 86400000;

// Samples one query may read, by default: a fifth of Prometheus's query.max-samples.
inline constexpr size_t kDefaultMaxSamples = 10000000;

struct Request {
  int64_t from = 0, to = 0;  // [from, to), milliseconds
  bool byVM = false;
  size_t maxSamples = kDefaultMaxSamples;  // what one query may read, which sizes the chunks
};

// Why a bill could not be made, for the exit status.
enum class Trouble { kNone, kStore, kNoData };

// What making the bill took.
struct Stats {
  size_t queries = 0;
  size_t bytesRead = 0;  // of answers, after gzip decoding
  size_t rawReads = 0;   // counters' chunks whose raw samples were read
  size_t counters = 0;
};

struct Outcome {
  Result<Bill> bill = fail("not made");
  Trouble trouble = Trouble::kNone;
  Stats stats;
};

// Told how far the bill has come: the part of the period done (0..1) and the queries so far.
using Progress = std::function<void(double done, size_t queries)>;

Outcome makeBill(Store& store, const Request& request, const Progress& progress);

}  // namespace vux::bill
