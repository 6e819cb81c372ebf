/*
 * Turns a metric's name, help and labels into a descriptor, and builds samples checked against it.
 * Desc::make() records a failed check inside the descriptor instead of refusing to make one, and
 * build() returns that error when a sample is requested. The descriptor also holds one order for
 * constant and variable labels together, sorted by name. build() follows it when laying out a
 * sample's label values, so names and values match by position. The public sample functions share
 * build() and add the value or summary once it has succeeded.
 */
#include <fmt/format.h>

#include <algorithm>

#include "prom/prom.h"
#include "text/utf8.h"

namespace vux::prom {
namespace {

// A list of texts as Go's %#v prints a []string: []string{"a", "b"}.
template <class Texts>
std::string goStringSlice(const Texts& values) {
  std::string out = "[]string{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += text::goQuote(std::string_view(values[i]));
  }
  out += '}';
  return out;
}

}  // namespace
namespace {

// A digit is accepted only after the first character, a colon anywhere: "a:b1" passes, "1a" and ""
// fail.
bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A legacy label name that is not reserved for the system's internal use ("__" prefix).
bool validLabelName(std::string_view s) {
  // A colon is refused here, unlike in metric names; "_x" passes and "__x" does not.
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Returns the first failure found, in the order metric name, constant labels, variable labels,
// repeated names.
Result<void> check(const std::string& fqName, const std::vector<std::string>& vars,
                   const std::vector<LabelPair>& consts) {
  if (!validMetricName(fqName))
    return fail(fmt::format("{} is not a valid metric name", text::goQuote(fqName)));
  std::vector<std::string> names;
  for (const auto& lp : consts) {
    if (!validLabelName(lp.name)) {
      return fail(fmt::format("{} is not a valid label name for metric {}", text::goQuote(lp.name),
                              text::goQuote(fqName)));
    }
    if (!text::validUtf8(lp.value)) {
      return fail(fmt::format("label value {} is not valid UTF-8", text::goQuote(lp.value)));
    }
    names.push_back(lp.name);
  }
  for (const auto& name : vars) {
    if (!validLabelName(name)) {
      return fail(fmt::format("{} is not a valid label name for metric {}", text::goQuote(name),
                              text::goQuote(fqName)));
    }
    names.push_back(name);
  }
  // Sorting puts equal names side by side, so one pass finds a repeat within either group or
  // across the two.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return fail(fmt::format("duplicate label names in constant and variable labels for metric {}",
                            text::goQuote(fqName)));
  }
  return {};
}

}  // namespace

DescPtr Desc::make(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                   std::vector<LabelPair> constLabels) {
  // Sorted before anything is derived from them, so the order in which distinct constant labels
  // were passed does not affect id_.
  std::stable_sort(constLabels.begin(), constLabels.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  std::shared_ptr<Desc> d(new Desc());
  d->validity_ = check(fqName, variableLabels, constLabels);
  // \xff never occurs in valid UTF-8, so the joined keys cannot collide.
  d->id_ = fqName;
  // Only the values go in, in the order of their names: metric m with b="2" and a="1" gives m,
  // \xff, 1, \xff, 2. The names go into dimensions_.
  for (const auto& lp : constLabels) d->id_ += "\xff" + lp.value;
  std::vector<std::string> names = variableLabels;
  for (const auto& lp : constLabels) names.push_back(lp.name);
  std::sort(names.begin(), names.end());
  // Help and the sorted names of both groups, not told apart: turning a constant label into a
  // variable one leaves this text the same.
  d->dimensions_ = help;
  for (const auto& n : names) d->dimensions_ += "\xff" + n;
  const size_t nConst = constLabels.size();
  // Indices below nConst mean constant labels, the rest variable ones shifted by nConst. With
  // constant b and variables c, a the indices are b=0, c=1, a=2; sorting by name gives the order
  // 2, 0, 1 and the names a, b, c.
  d->labelOrder_.resize(nConst + variableLabels.size());
  for (size_t i = 0; i < d->labelOrder_.size(); ++i) d->labelOrder_[i] = static_cast<uint32_t>(i);
  auto nameAt = [&](uint32_t i) -> const std::string& {
    return i < nConst ? constLabels[i].name : variableLabels[i - nConst];
  };
  std::stable_sort(d->labelOrder_.begin(), d->labelOrder_.end(),
                   [&](uint32_t a, uint32_t b) { return nameAt(a) < nameAt(b); });
  for (uint32_t i : d->labelOrder_) d->labelNames_.push_back(nameAt(i));
  for (const auto& lp : constLabels) d->constValues_.emplace_back(lp.value);
  // The moves come last because nameAt and the loops above still read these parameters.
  d->fqName_ = std::move(fqName);
  d->help_ = std::move(help);
  d->variableLabels_ = std::move(variableLabels);
  d->constLabels_ = std::move(constLabels);
  return d;
}

const std::string& Desc::fqName() const { return fqName_; }
const std::string& Desc::help() const { return help_; }
const std::vector<std::string>& Desc::variableLabels() const { return variableLabels_; }
const std::vector<LabelPair>& Desc::constLabels() const { return constLabels_; }

// Gives, for example, Desc{fqName: "m", help: "h", constLabels: {a="1"}, variableLabels: {b,c}};
// variable labels keep the order they were given in.
std::string Desc::toString() const {
  std::string consts, vars;
  for (const auto& lp : constLabels_) {
    if (!consts.empty()) consts += ',';
    consts += lp.name + "=" + text::goQuote(lp.value);
  }
  for (const auto& v : variableLabels_) {
    if (!vars.empty()) vars += ',';
    vars += v;
  }
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{{}}}, variableLabels: {{{}}}}}",
                     text::goQuote(fqName_), text::goQuote(help_), consts, vars);
}

namespace {

// Checks the values against the descriptor and gives the sample without its value; each
// value becomes shared by `share`.
template <class Values, class Share>
MetricOrError build(const DescPtr& desc, MetricType type, const Values& labelValues, Share share) {
  // Comes first, so a bad descriptor is reported even when the label values are wrong too.
  if (!desc->validity()) return fail(desc->validity().error());
  const auto& names = desc->variableLabels();
  if (labelValues.size() != names.size()) {
    return fail(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                    names.size(), labelValues.size(), goStringSlice(labelValues)));
  }
  for (const auto& v : labelValues) {
    if (!share.validUtf8(v)) {
      return fail(fmt::format("label value {} is not valid UTF-8", text::goQuote(v)));
    }
  }
  Metric m;
  m.desc = desc;
  m.type = type;
  const auto& consts = desc->constValues();
  m.labelValues.reserve(desc->labelOrder().size());
  // Merges the two sources into name order. With constant b="2", variables c, a and values "x",
  // "y", the order 2, 0, 1 yields "y", "2", "x".
  for (uint32_t i : desc->labelOrder()) {
    if (i < consts.size()) {
      m.labelValues.push_back(consts[i]);
    } else {
      m.labelValues.push_back(share(labelValues[i - consts.size()]));
    }
  }
  return m;
}

// Values given as texts of their own: each is copied once into a shared text.
struct CopyText {
  static bool validUtf8(const std::string& v) { return text::validUtf8(v); }
  LabelValue operator()(const std::string& v) const { return LabelValue(v); }
};

// Values already shared: a sample takes another reference.
struct TakeShared {
  static bool validUtf8(const LabelValue& v) { return v.validUtf8(); }
  const LabelValue& operator()(const LabelValue& v) const { return v; }
};

}  // namespace

MetricOrError newConstMetric(const DescPtr& desc, MetricType type, double value,
                             const std::vector<std::string>& labelValues) {
  // build() leaves the value unset; on failure its error is passed on as it is.
  MetricOrError r = build(desc, type, labelValues, CopyText{});
  if (r) r->value = value;
  return r;
}

MetricOrError newConstMetricShared(const DescPtr& desc, MetricType type, double value,
                                   std::span<const LabelValue> labelValues) {
  MetricOrError r = build(desc, type, labelValues, TakeShared{});
  if (r) r->value = value;
  return r;
}

MetricOrError newConstSummary(const DescPtr& desc, uint64_t count, double sum,
                              std::vector<Quantile> quantiles,
                              const std::vector<std::string>& labelValues) {
  MetricOrError r = build(desc, MetricType::kSummary, labelValues, CopyText{});
  if (r) {
    // Sorts the function's own copy, so callers may list quantiles in any order and the encoders
    // can write them as stored.
    std::sort(quantiles.begin(), quantiles.end(),
              [](const Quantile& a, const Quantile& b) { return a.quantile < b.quantile; });
    r->summary = std::make_shared<const Summary>(Summary{count, sum, std::move(quantiles)});
  }
  return r;
}

}  // namespace vux::prom
