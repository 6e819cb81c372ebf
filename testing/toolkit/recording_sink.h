#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "prom/prom.h"

// A metric sink for collector tests: what a collection sent, kept for the test to read.
namespace vux::testkit {

// Keeps every sample and error sent, in order; a collector may send from several threads.
class RecordingSink : public prom::MetricSink {
 public:
  void send(prom::MetricOrError sample) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(sample));
  }
  // What was sent, in order; read once the collection has ended.
  const std::vector<prom::MetricOrError>& got() const { return got_; }

 private:
  std::mutex mu_;
  std::vector<prom::MetricOrError> got_;
};

// What one collection sent, by family name.
struct Collected {
  std::map<std::string, prom::Metric> metrics;  // the last sample of each family
  std::map<std::string, int> counts;            // how many samples each family sent
  std::vector<std::string> errors;

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& [name, m] : metrics) out.insert(name);
    return out;
  }
  double value(const std::string& name) const { return metrics.at(name).value; }
};

// Runs one collection of `c` and sorts what it sent by family.
inline Collected collectFrom(const prom::Collector& c) {
  RecordingSink sink;
  c.collect(sink);
  Collected out;
  for (const prom::MetricOrError& sample : sink.got()) {
    if (!sample) {
      out.errors.push_back(sample.error());
      continue;
    }
    ++out.counts[sample->desc->fqName()];
    out.metrics[sample->desc->fqName()] = *sample;
  }
  return out;
}

}  // namespace vux::testkit
