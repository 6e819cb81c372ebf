#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"
#include "text/shared_text.h"

// A metrics registry for the Prometheus data model: descriptors, constant samples,
// collectors, and a gather step that checks, merges and sorts everything collected.
// Nothing here throws on the collection path; errors are values.
namespace vux::prom {

// The types the daemon's collectors emit (the exposition formats know more).
enum class MetricType { kCounter, kGauge, kSummary };

struct LabelPair {
  std::string name;
  std::string value;
};

// A label value as samples hold it: shared, so a value that repeats across samples (the
// host, a tap, its VM and account) is stored once.
using LabelValue = text::SharedText;

// An immutable description of one family as a collector yields it: name, help, ordered
// variable label names and constant labels. An invalid descriptor is still built; it
// carries its error, and registration refuses it.
class Desc {
 public:
  static std::shared_ptr<const Desc> make(std::string fqName, std::string help,
                                          std::vector<std::string> variableLabels,
                                          std::vector<LabelPair> constLabels = {});
  const std::string& fqName() const;
  const std::string& help() const;
  const std::vector<std::string>& variableLabels() const;
  const std::vector<LabelPair>& constLabels() const;  // sorted by name
  // Every label name, constant and variable, sorted: the order of a sample's values.
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  // The constant labels' values, shared by every sample of this descriptor.
  const std::vector<LabelValue>& constValues() const { return constValues_; }
  // Whether the descriptor is valid, or why not.
  const Result<void>& validity() const { return validity_; }
  std::string toString() const;  // as it appears in registration messages

  // Identity of the family instance: name and constant label values. Two descriptors
  // with the same id describe the same series set.
  const std::string& id() const { return id_; }
  // Shape of the family: help and every label name. Descriptors of one name must agree.
  const std::string& dimensions() const { return dimensions_; }
  // Where each label of a sample goes when its labels are sorted by name: for position k,
  // an index into constLabels() when below their count, else the count plus an index into
  // variableLabels(). Built once, so samples need no sort of their own.
  const std::vector<uint32_t>& labelOrder() const { return labelOrder_; }

 private:
  Desc() = default;
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<LabelPair> constLabels_;
  Result<void> validity_;
  std::string id_;
  std::string dimensions_;
  std::vector<uint32_t> labelOrder_;
  std::vector<std::string> labelNames_;
  std::vector<LabelValue> constValues_;
};
using DescPtr = std::shared_ptr<const Desc>;

struct Quantile {
  double quantile;
  double value;
};

struct Summary {
  uint64_t count = 0;
  double sum = 0;
  std::vector<Quantile> quantiles;  // sorted by quantile
};

struct Label {
  std::string_view name;
  std::string_view value;
};

// A sample's labels as name/value pairs sorted by name: the descriptor's names beside the
// sample's values. Valid while the sample is.
class Labels {
 public:
  Labels(const std::string* names, const LabelValue* values, size_t size)
      : names_(names), values_(values), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Label operator[](size_t i) const { return {names_[i], values_[i].view()}; }

  class Iterator {
   public:
    Iterator(const Labels* labels, size_t i) : labels_(labels), i_(i) {}
    Label operator*() const { return (*labels_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const Labels* labels_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size_}; }

 private:
  const std::string* names_;
  const LabelValue* values_;
  size_t size_;
};

// One sample, ready for gathering: the values of its labels (constant and variable) in
// the order of its descriptor's labelNames(), and its value(s). A counter sample is small
// and holds no text of its own; a summary's figures are held apart.
struct Metric {
  DescPtr desc;
  MetricType type = MetricType::kGauge;
  std::vector<LabelValue> labelValues;
  double value = 0;                           // counter, gauge
  std::shared_ptr<const Summary> summary;     // summary
  std::optional<int64_t> createdTimestampMs;  // counters that know when they began

  // A hand-made sample with more values than its descriptor has names shows the first
  // ones; the gathering refuses it.
  Labels labels() const {
    if (!desc) return {nullptr, nullptr, 0};
    return {desc->labelNames().data(), labelValues.data(),
            std::min(labelValues.size(), desc->labelNames().size())};
  }
};

// A sample or the reason it could not be built; a collector sends either, and an error
// fails the gathering it belongs to.
using MetricOrError = Result<Metric>;

// Builds a constant counter or gauge sample. Fails with
// "inconsistent label cardinality: expected %d label values but got %d in %#v" or
// "label value %q is not valid UTF-8".
MetricOrError newConstMetric(const DescPtr& desc, MetricType type, double value,
                             const std::vector<std::string>& labelValues);
// The same from values already shared, in the descriptor's variable-label order: each
// sample then holds a reference to them instead of a copy.
MetricOrError newConstMetricShared(const DescPtr& desc, MetricType type, double value,
                                   std::span<const LabelValue> labelValues);
MetricOrError newConstSummary(const DescPtr& desc, uint64_t count, double sum,
                              std::vector<Quantile> quantiles,
                              const std::vector<std::string>& labelValues);

// Where a collector's samples go during one gathering. May be called from several
// threads of one collector at once.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void send(MetricOrError sample) = 0;
};

// Describes its descriptors once at registration and collects once per gathering.
// Collections of overlapping gatherings may run at the same time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void describe(std::vector<DescPtr>& out) const = 0;
  virtual void collect(MetricSink& out) const = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Metric> metrics;  // sorted by label values in label-name order
};

struct GatherResult {
  std::vector<MetricFamily> families;  // sorted by name; families without samples left out
  std::vector<std::string> errors;     // every error, in the order found
};

class Registry {
 public:
  Registry();
  ~Registry();
  // Registers, or gives the refusal's text.
  Result<void> registerCollector(std::shared_ptr<const Collector> collector);
  // Registers or ends the process with the refusal's text as a fatal log line.
  void mustRegister(std::shared_ptr<const Collector> collector);
  // Runs every collector (concurrently), checks, merges and sorts. Any number of
  // gatherings may run at once.
  GatherResult gather() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide registry that "/metrics" serves.
Registry& defaultRegistry();

}  // namespace vux::prom
