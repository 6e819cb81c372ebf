#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "log/log.h"
#include "prom/prom.h"
#include "prom/sample_text.h"
#include "sync/workers.h"
#include "text/utf8.h"

namespace vux::prom {

// What gatherings read: replaced whole on registration, so a gathering works on a
// consistent view without holding the registry's lock while collectors run.
struct Snapshot {
  struct Entry {
    std::shared_ptr<const Collector> collector;
    bool checked;  // described at least one descriptor
  };
  std::vector<Entry> collectors;
  std::unordered_set<std::string> descIds;
  std::map<std::string, std::string> dimensionsByName;
  std::set<std::set<std::string>> collectorIds;  // the descriptor ids of each collector
};

struct Registry::State {
  std::mutex mu;  // serialises registrations and guards `snapshot`
  std::shared_ptr<const Snapshot> snapshot = std::make_shared<Snapshot>();
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

Result<void> Registry::registerCollector(std::shared_ptr<const Collector> collector) {
  std::vector<DescPtr> descs;
  collector->describe(descs);

  std::lock_guard lock(state_->mu);
  const Snapshot& cur = *state_->snapshot;
  std::set<std::string> ownIds;
  std::map<std::string, std::string> ownDims;
  std::optional<std::string> duplicateDesc;
  for (const auto& d : descs) {
    if (!d->validity()) {
      return fail(
          fmt::format("descriptor {} is invalid: {}", d->toString(), d->validity().error()));
    }
    if (cur.descIds.contains(d->id()) && !duplicateDesc) {
      duplicateDesc = fmt::format(
          "descriptor {} already exists with the same fully-qualified name and const label values",
          d->toString());
    }
    ownIds.insert(d->id());
    if (auto it = cur.dimensionsByName.find(d->fqName()); it != cur.dimensionsByName.end()) {
      if (it->second != d->dimensions()) {
        return fail(fmt::format(
            "a previously registered descriptor with the same fully-qualified name as {} has "
            "different label names or a different help string",
            d->toString()));
      }
    } else if (auto [own, fresh] = ownDims.emplace(d->fqName(), d->dimensions());
               !fresh && own->second != d->dimensions()) {
      return fail(fmt::format(
          "descriptors reported by collector have inconsistent label names or help strings for "
          "the same fully-qualified name, offender is {}",
          d->toString()));
    }
  }
  auto next = std::make_shared<Snapshot>(cur);
  if (!ownIds.empty()) {
    if (cur.collectorIds.contains(ownIds))
      return fail("duplicate metrics collector registration attempted");
    if (duplicateDesc) return fail(*duplicateDesc);
    next->collectorIds.insert(ownIds);
    next->descIds.insert(ownIds.begin(), ownIds.end());
    next->dimensionsByName.insert(ownDims.begin(), ownDims.end());
  }
  next->collectors.push_back({std::move(collector), !ownIds.empty()});
  state_->snapshot = std::move(next);
  return {};
}

void Registry::mustRegister(std::shared_ptr<const Collector> collector) {
  if (auto done = registerCollector(std::move(collector)); !done) log::fatal(done.error());
}

namespace {

// One collector's output in one gathering; a collector may send from several threads.
// Samples and errors are kept apart, so a sample costs no room for an error text; each
// error remembers how many samples came before it.
class BufferSink : public MetricSink {
 public:
  struct Error {
    size_t before;  // samples sent before it
    std::string text;
  };
  struct Sent {
    std::deque<Metric> samples;  // grows without moving what it holds
    std::vector<Error> errors;
  };
  void send(MetricOrError sample) override {
    std::lock_guard lock(mu_);
    if (sample.ok()) {
      sent_.samples.push_back(std::move(*sample));
    } else {
      sent_.errors.push_back({sent_.samples.size(), sample.error()});
    }
  }
  Sent take() {
    std::lock_guard lock(mu_);
    return std::move(sent_);
  }

 private:
  std::mutex mu_;
  Sent sent_;
};

void runCollector(const Collector& c, BufferSink& sink) {
  try {
    c.collect(sink);
  } catch (const std::exception& e) {
    sink.send(fail(fmt::format("collector failed: {}", e.what())));
  } catch (...) {
    sink.send(fail("collector failed"));
  }
}

// The values alone: samples of one family mostly share their label names.
size_t labelHash(const Metric& m) {
  size_t h = 0;
  for (const auto& v : m.labelValues) h = h * 1000003 ^ std::hash<std::string_view>()(v.view());
  return h;
}

bool sameLabels(const Metric& a, const Metric& b) {
  const Labels x = a.labels();
  const Labels y = b.labels();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].value != y[i].value || x[i].name != y[i].name) return false;
  }
  return true;
}

// The indexes of a family's samples in an open-addressed table (4 bytes a slot, no node
// per sample), finding one with the same labels, so duplicates are found without a key
// text per sample.
class SeenSamples {
 public:
  // Adds the family's last sample; false when one with the same labels is there already.
  bool insertLast(const std::vector<Metric>& metrics) {
    if ((count_ + 1) * 2 > slots_.size()) grow(metrics, std::max<size_t>(16, slots_.size() * 2));
    const uint32_t index = static_cast<uint32_t>(metrics.size() - 1);
    const size_t mask = slots_.size() - 1;
    for (size_t at = labelHash(metrics[index]) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = index + 1;
        ++count_;
        return true;
      }
      if (sameLabels(metrics[slots_[at] - 1], metrics[index])) return false;
    }
  }
  // Room for `count` samples without growing.
  void reserve(const std::vector<Metric>& metrics, size_t count) {
    size_t size = 16;
    while (size < count * 2) size *= 2;
    if (size > slots_.size()) grow(metrics, size);
  }

 private:
  void grow(const std::vector<Metric>& metrics, size_t size) {
    std::vector<uint32_t> old = std::exchange(slots_, std::vector<uint32_t>(size, 0));
    const size_t mask = size - 1;
    for (uint32_t slot : old) {
      if (slot == 0) continue;
      size_t at = labelHash(metrics[slot - 1]) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }
  std::vector<uint32_t> slots_;  // a sample's index plus one; 0 is a free slot
  size_t count_ = 0;
};

// A family's accepted samples and what finds a repeat of one.
struct FamilyBuild {
  MetricFamily family;
  SeenSamples seen;
  // The descriptor whose help and registration were last found right for this family:
  // samples of one descriptor come in runs, and those checks depend on it alone.
  const Desc* checkedDesc = nullptr;
  bool checkedRegistered = false;
};

bool metricLess(const Metric& a, const Metric& b) {
  const Labels x = a.labels();
  const Labels y = b.labels();
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (const int c = x[i].value.compare(y[i].value); c != 0) return c < 0;
  }
  if (a.desc != b.desc) {  // one descriptor's samples share their names
    for (size_t i = 0; i < n; ++i) {
      if (const int c = x[i].name.compare(y[i].name); c != 0) return c < 0;
    }
  }
  return x.size() < y.size();
}

// Sorts by metricLess through an index, then moves each sample once into its place along
// the cycles of the permutation, so no second vector of samples is needed.
void sortMetrics(std::vector<Metric>& metrics) {
  std::vector<uint32_t> order(metrics.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return metricLess(metrics[a], metrics[b]); });
  // order[i] is the sample that belongs at i; a place done points at itself.
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Metric held = std::move(metrics[start]);
    uint32_t at = start;
    while (order[at] != start) {
      const uint32_t from = order[at];
      metrics[at] = std::move(metrics[from]);
      order[at] = at;
      at = from;
    }
    metrics[at] = std::move(held);
    order[at] = at;
  }
}

// Checks one sample against its family, its descriptor and the samples before it; on
// success the sample is the family's last.
Result<void> addSample(Metric&& m, FamilyBuild& fb, bool checked, const Snapshot& snap) {
  const Desc& d = *m.desc;
  MetricFamily& family = fb.family;
  const std::string& name = family.name;
  const bool knownDesc = fb.checkedDesc == &d && fb.checkedRegistered == checked;
  if (!knownDesc && family.help != d.help()) {
    return fail(fmt::format("collected metric {} {} has help {} but should have {}", name,
                            sampleText(m), text::goQuote(family.help), text::goQuote(d.help())));
  }
  if (family.type != m.type) {
    return fail(fmt::format("collected metric {} {} should be a {}", name, sampleText(m),
                            typeWord(family.type)));
  }
  if (m.labelValues.size() != d.labelNames().size()) {
    return fail(fmt::format("labels in collected metric {} {} are inconsistent with descriptor {}",
                            name, sampleText(m), d.toString()));
  }
  // Only a descriptor with an error can repeat a name; a valid one was checked when made.
  const bool namesMayRepeat = !d.validity();
  const Labels labels = m.labels();
  for (size_t i = 0; i < labels.size(); ++i) {
    const Label lp = labels[i];
    if (namesMayRepeat && i > 0 && labels[i - 1].name == lp.name) {
      return fail(
          fmt::format("collected metric {} {{ {}}} has two or more labels with the same name: {}",
                      text::goQuote(name), sampleText(m), lp.name));
    }
    if (!m.labelValues[i].validUtf8()) {
      return fail(fmt::format(
          "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
          text::goQuote(name), sampleText(m), text::goQuote(lp.name), text::goQuote(lp.value)));
    }
  }
  if (!knownDesc && checked && !snap.descIds.contains(d.id())) {
    return fail(fmt::format("collected metric {} {} with unregistered descriptor {}", name,
                            sampleText(m), d.toString()));
  }
  fb.checkedDesc = &d;
  fb.checkedRegistered = checked;
  family.metrics.push_back(std::move(m));
  if (!fb.seen.insertLast(family.metrics)) {
    std::string err = fmt::format(
        "collected metric {} {{ {}}} was collected before with the same name and label values",
        text::goQuote(name), sampleText(family.metrics.back()));
    family.metrics.pop_back();
    return fail(std::move(err));
  }
  return {};
}

}  // namespace

GatherResult Registry::gather() const {
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(state_->mu);
    snap = state_->snapshot;
  }
  const auto& entries = snap->collectors;
  std::vector<BufferSink> sinks(entries.size());
  // Collectors may block on outside commands, so each but the last runs on a worker of
  // its own and the last on the caller's thread. When no thread can be started, a
  // collector runs on the caller's thread instead: that must not end the process.
  {
    TaskGroup group;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      group.run([&, i] { runCollector(*entries[i].collector, sinks[i]); });
    }
    if (!entries.empty()) runCollector(*entries.back().collector, sinks.back());
    group.wait();
  }

  GatherResult result;
  std::vector<BufferSink::Sent> collected(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) collected[i] = sinks[i].take();
  // Each family's vector gets its whole size at once: growing by doubling would move
  // every sample again and, for a moment, hold room for twice as many.
  std::map<std::string, size_t, std::less<>> sizes;
  {
    std::unordered_map<const Desc*, size_t> byDesc;  // descriptors are few; samples many
    for (const auto& sent : collected) {
      for (const auto& m : sent.samples) {
        if (m.desc) ++byDesc[m.desc.get()];
      }
    }
    for (const auto& [desc, count] : byDesc) sizes[desc->fqName()] += count;
  }
  std::map<std::string, FamilyBuild> families;
  FamilyBuild* last = nullptr;  // samples of one family mostly come in runs
  for (size_t i = 0; i < entries.size(); ++i) {
    // Each sample is let go as soon as it has moved on, so the two copies of a scrape's
    // samples do not both stay whole.
    auto& samples = collected[i].samples;
    auto& errors = collected[i].errors;
    size_t taken = 0;  // samples of this collector handled so far
    auto nextError = errors.begin();
    auto errorsUpTo = [&](size_t before) {
      for (; nextError != errors.end() && nextError->before <= before; ++nextError) {
        result.errors.push_back(std::move(nextError->text));
      }
    };
    for (; !samples.empty(); samples.pop_front(), ++taken) {
      errorsUpTo(taken);
      Metric& m = samples.front();
      if (!m.desc) {
        result.errors.push_back("collected metric without descriptor");
        continue;
      }
      if (!last || last->family.name != m.desc->fqName()) {
        auto [it, fresh] = families.try_emplace(m.desc->fqName());
        last = &it->second;
        if (fresh) {
          last->family.name = m.desc->fqName();
          last->family.help = m.desc->help();
          last->family.type = m.type;
          const size_t size = sizes[m.desc->fqName()];
          last->family.metrics.reserve(size);
          last->seen.reserve(last->family.metrics, size);
        }
      }
      if (auto added = addSample(std::move(m), *last, entries[i].checked, *snap); !added) {
        result.errors.push_back(std::move(added).error());
      }
    }
    errorsUpTo(taken);
  }
  for (auto& [name, fb] : families) {
    if (fb.family.metrics.empty()) continue;
    fb.seen = {};
    sortMetrics(fb.family.metrics);
    result.families.push_back(std::move(fb.family));
  }
  return result;
}

Registry& defaultRegistry() {
  static Registry* registry = new Registry();  // never destroyed: collectors may outlive main
  return *registry;
}

}  // namespace vux::prom
