/*
 * Exercises descriptors, samples and the registry together, comparing refusals mostly by their
 * full text, so rewording a message in the library means editing the expectations here. The usual
 * path is to build descriptors, wrap them in a TestCollector, register that with a Registry local
 * to the test, call gather() and compare the families and errors it returns. The callback given to
 * the collector sends the samples, so it decides which ones arrive and in what order. The later
 * tests turn to threads: collectors that must overlap, gatherings that race with registrations,
 * and a child process that can start no thread.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "prom/prom.h"

namespace vux::prom {
namespace {

// A collector made of a descriptor list and a collect function.
class TestCollector : public Collector {
 public:
  // Without fn the std::function stays empty, which gives a collector that can be described and
  // registered but sends nothing. Both arguments are moved in, so the collector holds its own list
  // and callback.
  TestCollector(std::vector<DescPtr> descs, std::function<void(MetricSink&)> fn = {})
      : descs_(std::move(descs)), fn_(std::move(fn)) {}
  void describe(std::vector<DescPtr>& out) const override {
    // Appends rather than assigns, so descriptors already in the caller's list stay there.
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void collect(MetricSink& out) const override {
    // Calling an empty std::function throws std::bad_function_call, so a collector without a
    // callback has to skip the call.
    if (fn_) fn_(out);
  }

 private:
  std::vector<DescPtr> descs_;
  std::function<void(MetricSink&)> fn_;
};

// Serves the tests that look at registration alone. As such a collector sends no samples it adds
// no family to a gathering, which OverlappingGatheringsAndRegistrations depends on.
std::shared_ptr<TestCollector> describing(std::vector<DescPtr> descs) {
  return std::make_shared<TestCollector>(std::move(descs));
}

// Each call builds a new descriptor with the same contents. RegistrationRefusals uses this to show
// that two collectors can count as duplicates although their descriptor pointers differ.
DescPtr tapDesc() {
  return Desc::make("vux_vm_bytes_total", "Total bytes", {"host", "tap", "direction"});
}

TEST(Desc, ToStringShowsEveryPart) {
  // The constant labels are given as zone, host and expected back as host, zone, so the text must
  // list them by name. The quotes inside the help text must come out escaped.
  auto d = Desc::make("a_total", "Help \"x\"", {"tap", "vm"}, {{"zone", "b"}, {"host", "h1"}});
  EXPECT_EQ(d->toString(),
            "Desc{fqName: \"a_total\", help: \"Help \\\"x\\\"\", constLabels: "
            "{host=\"h1\",zone=\"b\"}, variableLabels: {tap,vm}}");
  EXPECT_TRUE(d->validity().ok());
}

TEST(Desc, InvalidDescriptors) {
  // A null error marks a descriptor that must be valid. Those entries sit next to refused ones to
  // pin the borders: a colon is fine in a metric name but not in a label name, and one leading
  // underscore is fine in a label where two are not.
  struct Case {
    DescPtr desc;
    const char* error;
  } cases[] = {
      {Desc::make("1abc", "h", {}), "\"1abc\" is not a valid metric name"},
      {Desc::make("", "h", {}), "\"\" is not a valid metric name"},
      {Desc::make("a-b", "h", {}), "\"a-b\" is not a valid metric name"},
      {Desc::make("ns:a_b", "h", {"ok"}), nullptr},
      {Desc::make("a", "h", {"tap-x"}), "\"tap-x\" is not a valid label name for metric \"a\""},
      {Desc::make("a", "h", {"__tap"}), "\"__tap\" is not a valid label name for metric \"a\""},
      {Desc::make("a", "h", {"_tap"}), nullptr},
      {Desc::make("a", "h", {"a:b"}), "\"a:b\" is not a valid label name for metric \"a\""},
      {Desc::make("a", "h", {}, {{"9x", "v"}}),
       "\"9x\" is not a valid label name for metric \"a\""},
      {Desc::make("a", "h", {"tap", "vm", "tap"}),
       "duplicate label names in constant and variable labels for metric \"a\""},
      {Desc::make("a", "h", {"tap"}, {{"tap", "x"}}),
       "duplicate label names in constant and variable labels for metric \"a\""},
      {Desc::make("a", "h", {}, {{"host", "\xff"}}), "label value \"\\xff\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc->toString());
    EXPECT_EQ(c.desc->validity().ok(), c.error == nullptr);
    // Checked for valid descriptors too: they must report an empty error text.
    EXPECT_EQ(c.desc->validity().error(), c.error ? c.error : "");
  }
}

TEST(ConstMetric, BuildFailures) {
  auto d = Desc::make("a", "h", {"host", "tap"});
  // The descriptor has two labels, so entries with 1, 3 or 0 values fail on the count, and the
  // UTF-8 entries carry exactly two values to get past that check. A null error means the sample
  // must be built.
  struct Case {
    std::vector<std::string> values;
    const char* error;
  } cases[] = {
      {{"h1"},
       "inconsistent label cardinality: expected 2 label values but got 1 in "
       "[]string{\"h1\"}"},
      {{"h1", "t", "x\n"},
       "inconsistent label cardinality: expected 2 label values but got 3 in "
       "[]string{\"h1\", \"t\", \"x\\n\"}"},
      {{}, "inconsistent label cardinality: expected 2 label values but got 0 in []string{}"},
      {{"h1", "ta\xc3"}, "label value \"ta\\xc3\" is not valid UTF-8"},
      {{"h1", "\xed\xa0\x80"}, "label value \"\\xed\\xa0\\x80\" is not valid UTF-8"},  // surrogate
      {{"h1", "\xc0\xaf"}, "label value \"\\xc0\\xaf\" is not valid UTF-8"},           // overlong
      {{"h\xc3\xa9", "t\t"}, nullptr},
  };
  for (const auto& c : cases) {
    // Values as texts and as shared values give the same sample or the same error.
    std::vector<LabelValue> shared;
    for (const auto& v : c.values) shared.emplace_back(v);
    // Both builders run on the same input and go through the same checks, so a change to one that
    // is not made to the other fails here.
    for (const auto& r : {newConstMetric(d, MetricType::kCounter, 1, c.values),
                          newConstMetricShared(d, MetricType::kCounter, 1, shared)}) {
      if (c.error) {
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
      } else {
        // ASSERT rather than EXPECT, because the next line dereferences the result and must not
        // run when it holds an error.
        ASSERT_TRUE(r.ok()) << r.error();
        // Index 0 is the host label, since labels are ordered by name and "host" comes before
        // "tap"; its value is therefore the first one given.
        EXPECT_EQ(r->labels()[0].value, c.values[0]);
      }
    }
  }
  // No labels and no values, so the count agrees and the only thing left to refuse is the
  // descriptor itself. Its own error must come through unchanged.
  auto bad = newConstMetric(Desc::make("1a", "h", {}), MetricType::kGauge, 1, {});
  EXPECT_EQ(bad.error(), "\"1a\" is not a valid metric name");
}

TEST(ConstMetric, LabelsSortedByNameWithConstLabels) {
  // Values pair with the variable labels in declared order, vm=v1, account=acc, tap=t1, and only
  // then is everything sorted by name. The constant host label has to land between account and tap
  // rather than at either end.
  auto d = Desc::make("a", "h", {"vm", "account", "tap"}, {{"host", "h1"}});
  const std::vector<LabelValue> shared = {LabelValue("v1"), LabelValue("acc"), LabelValue("t1")};
  for (const auto& r : {newConstMetric(d, MetricType::kCounter, 5, {"v1", "acc", "t1"}),
                        newConstMetricShared(d, MetricType::kCounter, 5, shared)}) {
    ASSERT_TRUE(r.ok());
    std::vector<std::string> got;
    for (const Label lp : r->labels()) {
      got.push_back(std::string(lp.name) + "=" + std::string(lp.value));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"account=acc", "host=h1", "tap=t1", "vm=v1"}));
  }
}

TEST(Registry, RegistrationRefusals) {
  auto good = tapDesc();
  const std::string goodText = good->toString();
  auto other = Desc::make("vux_vm_bytes_total", "Other help", {"host", "tap", "direction"});
  auto otherLabels = Desc::make("vux_vm_bytes_total", "Total bytes", {"host", "tap"});
  auto constA = Desc::make("c", "h", {}, {{"zone", "a"}});
  auto constB = Desc::make("c", "h", {}, {{"zone", "b"}});
  auto invalid = Desc::make("a", "h", {"__x"});
  // One row is a registry's history plus one more registration. The rows separate two kinds of
  // refusal: a collector whose set of descriptors equals a registered one is a duplicate
  // collector, whatever the order or repeats, while one that shares just some of them is refused
  // for the first descriptor that already exists.
  struct Case {
    const char* what;
    // Each inner list becomes one collector, registered before the one under test; these must all
    // be accepted.
    std::vector<std::vector<DescPtr>> before;
    std::vector<DescPtr> descs;
    // Owned strings, because most expected texts are put together at run time from toString(). No
    // value means the registration must succeed.
    std::optional<std::string> error;
  } cases[] = {
      {"fresh", {}, {good}, std::nullopt},
      {"invalid descriptor",
       {},
       {good, invalid},
       "descriptor " + invalid->toString() +
           " is invalid: \"__x\" is not a valid label name for metric \"a\""},
      {"other help under a registered name",
       {{good}},
       {other},
       "a previously registered descriptor with the same fully-qualified name as " +
           other->toString() + " has different label names or a different help string"},
      {"other labels under a registered name",
       {{good}},
       {otherLabels},
       "a previously registered descriptor with the same fully-qualified name as " +
           otherLabels->toString() + " has different label names or a different help string"},
      {"inconsistent within one collector",
       {},
       {good, other},
       "descriptors reported by collector have inconsistent label names or help strings for the "
       "same fully-qualified name, offender is " +
           other->toString()},
      {"same name and const labels from another collector",
       {{good, constA}},
       {constA},
       "descriptor " + constA->toString() +
           " already exists with the same fully-qualified name and const label values"},
      {"partial overlap with another collector",
       {{good}},
       {good, constA},
       "descriptor " + goodText +
           " already exists with the same fully-qualified name and const label values"},
      {"same name, other const label values", {{constA}}, {constB}, std::nullopt},
      {"same descriptor set again",
       {{good, constA}},
       {constA, good},
       "duplicate metrics collector registration attempted"},
      {"a descriptor described twice counts once",
       {{good}},
       {good, good},
       "duplicate metrics collector registration attempted"},
      {"equal but separately built descriptors",
       {{good}},
       {tapDesc()},
       "duplicate metrics collector registration attempted"},
      {"no descriptors at all, twice", {{}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each row, since the rows reuse the same descriptors and would otherwise
    // collide with one another.
    Registry r;
    for (const auto& b : c.before) ASSERT_TRUE(r.registerCollector(describing(b)).ok());
    auto got = r.registerCollector(describing(c.descs));
    EXPECT_EQ(got.ok(), !c.error);
    EXPECT_EQ(got.error(), c.error.value_or(""));
  }
}

TEST(Registry, RefusedCollectorIsNotGathered) {
  Registry r;
  auto d = tapDesc();
  ASSERT_TRUE(
      r.registerCollector(std::make_shared<TestCollector>(std::vector<DescPtr>{d}, [d](MetricSink&
                                                                                           s) {
         s.send(newConstMetric(d, MetricType::kCounter, 1, {"h", "t", "rx"}));
       })).ok());
  auto bad = Desc::make("zzz", "h", {"__x"});
  // The label name starts with two underscores, which makes the descriptor invalid. The callback
  // fails the test if it ever runs, so this catches a registry that reports the refusal but keeps
  // the collector.
  ASSERT_FALSE(r.registerCollector(std::make_shared<TestCollector>(
      std::vector<DescPtr>{bad}, [](MetricSink&) { FAIL() << "refused collector ran"; })));
  auto g = r.gather();
  EXPECT_TRUE(g.errors.empty());
  ASSERT_EQ(g.families.size(), 1u);
}

std::string labelsOf(const Metric& m) {
  std::string s;
  // Every pair is followed by a space, the last one included, so expected strings must end in a
  // space as well.
  for (const Label lp : m.labels()) s += std::string(lp.name) + "=" + std::string(lp.value) + " ";
  return s;
}

TEST(Registry, GatherSortsFamiliesSamplesAndLabels) {
  Registry r;
  auto bytes = Desc::make("vux_vm_bytes_total", "b", {"host", "tap", "vm", "account", "direction"});
  auto pkts =
      Desc::make("vux_vm_packets_total", "p", {"host", "tap", "vm", "account", "direction"});
  // Described but never sent. Its name sorts before the other two, so if it were gathered it would
  // take index 0 and shift the families checked below.
  auto empty = Desc::make("aaa_never_sent", "e", {});
  r.mustRegister(
      std::make_shared<TestCollector>(std::vector<DescPtr>{pkts, bytes, empty}, [=](MetricSink& s) {
        // Sent in an order that differs from the expected output in every respect.
        s.send(newConstMetric(pkts, MetricType::kCounter, 1, {"h", "tap1", "vm1", "b", "tx"}));
        s.send(newConstMetric(bytes, MetricType::kCounter, 2, {"h", "tap2", "vm2", "b", "tx"}));
        s.send(newConstMetric(bytes, MetricType::kCounter, 3, {"h", "tap1", "vm1", "b", "rx"}));
        s.send(newConstMetric(bytes, MetricType::kCounter, 4, {"h", "tap9", "vm9", "a", "tx"}));
        s.send(newConstMetric(bytes, MetricType::kCounter, 5, {"h", "tap1", "vm1", "b", "tx"}));
        s.send(newConstMetric(bytes, MetricType::kCounter, 6, {"h", "tap1", "vm1", "B", "tx"}));
      }));
  auto g = r.gather();
  ASSERT_TRUE(g.errors.empty());
  ASSERT_EQ(g.families.size(), 2u);  // the family without samples is left out
  EXPECT_EQ(g.families[0].name, "vux_vm_bytes_total");
  EXPECT_EQ(g.families[0].help, "b");
  EXPECT_EQ(g.families[0].type, MetricType::kCounter);
  EXPECT_EQ(g.families[1].name, "vux_vm_packets_total");
  std::vector<double> order;
  // The values 2 to 6 serve as identities of the samples. For account b, 3 comes first because rx
  // sorts before tx, then 5 before 2 because tap1 sorts before tap2.
  for (const auto& m : g.families[0].metrics) order.push_back(m.value);
  // account (byte-wise: "B" < "a" < "b"), then direction, host, tap, vm.
  EXPECT_EQ(order, (std::vector<double>{6, 4, 3, 5, 2}));
  EXPECT_EQ(labelsOf(g.families[0].metrics[0]), "account=B direction=tx host=h tap=tap1 vm=vm1 ");
}

// Samples sent in an order made of many cycles of different lengths come out sorted, each
// with its own value: the sort moves samples along the cycles of the permutation.
TEST(Registry, GatherSortsAShuffledFamily) {
  Registry r;
  auto d = Desc::make("x", "h", {"k"});
  constexpr int kCount = 101;
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{d}, [=](MetricSink& s) {
    for (int i = 0; i < kCount; ++i) {
      // 37 and 101 have no common factor, so k takes each value from 0 to 100 once: i = 0, 1, 2, 3
      // gives 0, 37, 74, 10. Changing either number needs the same property, or series would
      // repeat and be refused as duplicates.
      const int k = i * 37 % kCount;
      // Padding to three digits makes byte order agree with numeric order. Without it "10" would
      // sort before "2" and the index checks below would fail.
      s.send(newConstMetric(d, MetricType::kGauge, k, {fmt::format("{:03}", k)}));
    }
  }));
  auto g = r.gather();
  ASSERT_TRUE(g.errors.empty());
  ASSERT_EQ(g.families.size(), 1u);
  ASSERT_EQ(g.families[0].metrics.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    const Metric& m = g.families[0].metrics[i];
    // Value and label are both compared with the index, so a sort that moved one without the other
    // would be noticed.
    EXPECT_EQ(m.value, i);
    EXPECT_EQ(m.labels()[0].value, fmt::format("{:03}", i));
  }
}

// Errors a collector sends keep their place among the errors its samples cause.
TEST(Registry, SentErrorsKeepTheirPlace) {
  Registry r;
  auto d = Desc::make("x", "h", {"k"});
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{d}, [=](MetricSink& s) {
    // send() takes errors as well as samples, so a collector can report a failure and carry on.
    s.send(fail("first"));
    s.send(newConstMetric(d, MetricType::kGauge, 1, {"a"}));
    s.send(newConstMetric(d, MetricType::kGauge, 2, {"a"}));  // a duplicate: second
    s.send(fail("third"));
    // A good sample between two errors: it must be kept without adding an entry of its own, which
    // leaves four errors and the two series a and b.
    s.send(newConstMetric(d, MetricType::kGauge, 3, {"b"}));
    s.send(fail("fourth"));
  }));
  auto g = r.gather();
  ASSERT_EQ(g.errors.size(), 4u);
  EXPECT_EQ(g.errors[0], "first");
  EXPECT_NE(g.errors[1].find("was collected before"), std::string::npos);
  EXPECT_EQ(g.errors[2], "third");
  EXPECT_EQ(g.errors[3], "fourth");
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].metrics.size(), 2u);
}

TEST(Registry, DuplicateSeriesKeepsTheFirstAndReportsEveryError) {
  Registry r;
  auto d = Desc::make("vux_vm_bytes_total", "b", {"tap", "direction"});
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{d}, [=](MetricSink& s) {
    s.send(newConstMetric(d, MetricType::kCounter, 100, {"tap1", "rx"}));
    s.send(newConstMetric(d, MetricType::kCounter, 50, {"tap1", "rx"}));
    // One value for two labels: newConstMetric returns an error instead of a sample, and send()
    // passes it on. It must not stop the sample after it from being kept.
    s.send(newConstMetric(d, MetricType::kCounter, 7, {"tap2"}));
    s.send(newConstMetric(d, MetricType::kCounter, 8, {"tap2", "tx"}));
  }));
  auto g = r.gather();
  ASSERT_EQ(g.errors.size(), 2u);
  EXPECT_EQ(g.errors[0],
            "collected metric \"vux_vm_bytes_total\" { label:{name:\"direction\" value:\"rx\"} "
            "label:{name:\"tap\" value:\"tap1\"} counter:{value:50}} was collected before with the "
            "same name and label values");
  EXPECT_EQ(g.errors[1],
            "inconsistent label cardinality: expected 2 label values but got 1 in "
            "[]string{\"tap2\"}");
  ASSERT_EQ(g.families.size(), 1u);
  ASSERT_EQ(g.families[0].metrics.size(), 2u);
  // The first value for tap1 stays at 100; the later 50 neither replaces it nor is added to it. It
  // precedes tap2 because direction is compared before tap, and rx sorts before tx.
  EXPECT_EQ(g.families[0].metrics[0].value, 100);
  EXPECT_EQ(g.families[0].metrics[1].value, 8);
}

TEST(Registry, SameSeriesFromTwoCollectorsIsADuplicate) {
  Registry r;
  // Here zone is constant and k variable, and in b it is the other way round. Both registrations
  // are accepted, yet the samples end up with the same labels, k=v and zone=1, so the clash can
  // only show while gathering.
  auto a = Desc::make("x", "h", {"k"}, {{"zone", "1"}});
  auto b = Desc::make("x", "h", {"zone"}, {{"k", "v"}});  // same shape, other const labels
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{a}, [=](MetricSink& s) {
    s.send(newConstMetric(a, MetricType::kGauge, 1, {"v"}));
  }));
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{b}, [=](MetricSink& s) {
    s.send(newConstMetric(b, MetricType::kGauge, 2, {"1"}));
  }));
  auto g = r.gather();
  ASSERT_EQ(g.errors.size(), 1u);
  // Looks for the common phrase only and leaves open which of the two samples was refused.
  EXPECT_NE(g.errors[0].find("was collected before"), std::string::npos);
}

TEST(Registry, SampleChecks) {
  auto registered = Desc::make("fam", "help", {"l"});
  auto unregistered = Desc::make("fam", "help", {"l"}, {{"c", "1"}});
  auto otherHelp = Desc::make("fam", "other", {"l"});
  // Filled in by hand because newConstMetric refuses bad UTF-8 and wrong label counts itself, so
  // such samples could not reach the registry's own checks through it. The value is left unset and
  // shows as 0 in the expected texts.
  Metric badUtf8;
  badUtf8.desc = registered;
  badUtf8.type = MetricType::kGauge;
  badUtf8.labelValues = {LabelValue("\xfe")};
  Metric wrongCount = badUtf8;
  // Keeps the descriptor with its one label but carries no values, so the count is 0 against 1.
  wrongCount.labelValues = {};
  struct Case {
    const char* what;
    std::function<MetricOrError()> sample;
    std::string error;
  } cases[] = {
      {"unregistered descriptor",
       [&] { return newConstMetric(unregistered, MetricType::kGauge, 1, {"x"}); },
       "collected metric fam label:{name:\"c\" value:\"1\"} label:{name:\"l\" value:\"x\"} "
       "gauge:{value:1} with unregistered descriptor " +
           unregistered->toString()},
      {"help differs from the family's",
       [&] { return newConstMetric(otherHelp, MetricType::kGauge, 1, {"y"}); },
       "collected metric fam label:{name:\"l\" value:\"y\"} gauge:{value:1} has help \"help\" but "
       "should have \"other\""},
      {"type differs from the family's",
       [&] { return newConstMetric(registered, MetricType::kCounter, 1, {"y"}); },
       "collected metric fam label:{name:\"l\" value:\"y\"} counter:{value:1} should be a gauge"},
      {"label value not UTF-8", [&] { return MetricOrError(badUtf8); },
       "collected metric \"fam\" { label:{name:\"l\" value:\"\\xfe\"} gauge:{value:0}} has a label "
       "named \"l\" whose value is not utf8: \"\\xfe\""},
      {"label count", [&] { return MetricOrError(wrongCount); },
       "labels in collected metric fam gauge:{value:0} are inconsistent with descriptor " +
           registered->toString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    r.mustRegister(
        std::make_shared<TestCollector>(std::vector<DescPtr>{registered}, [&](MetricSink& s) {
          // A good gauge goes first, so the family already has a type and a help text when the
          // sample under test arrives. Without it there would be nothing for the type and help
          // rows to differ from.
          s.send(newConstMetric(registered, MetricType::kGauge, 1, {"a"}));
          s.send(c.sample());
        }));
    auto g = r.gather();
    ASSERT_EQ(g.errors.size(), 1u);
    EXPECT_EQ(g.errors[0], c.error);
    ASSERT_EQ(g.families.size(), 1u);
    // The refused sample must not take the good one with it.
    EXPECT_EQ(g.families[0].metrics.size(), 1u);
  }
}

// Samples of a right and a wrong descriptor of one family taking turns: every sample of
// the wrong one is refused, every sample of the right one kept.
TEST(Registry, SampleChecksHoldWhenDescriptorsTakeTurns) {
  auto registered = Desc::make("fam", "help", {"l"});
  auto otherHelp = Desc::make("fam", "other", {"l"});
  Registry r;
  r.mustRegister(
      std::make_shared<TestCollector>(std::vector<DescPtr>{registered}, [&](MetricSink& s) {
        // The order is right, wrong, right, wrong, right, so the descriptor changes at every step.
        // A verdict carried over from the sample before would keep y or refuse b.
        for (const char* v : {"a", "y", "b", "z", "c"}) {
          const auto& d = (*v == 'y' || *v == 'z') ? otherHelp : registered;
          s.send(newConstMetric(d, MetricType::kGauge, 1, {v}));
        }
      }));
  auto g = r.gather();
  ASSERT_EQ(g.errors.size(), 2u);
  EXPECT_NE(g.errors[0].find("value:\"y\""), std::string::npos) << g.errors[0];
  EXPECT_NE(g.errors[1].find("value:\"z\""), std::string::npos) << g.errors[1];
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].metrics.size(), 3u);
}

// Two collectors that each wait for the other can only finish when run side by side.
TEST(Registry, CollectorsRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each collector announces itself and then waits for the other. Run one after the other, the
  // first would wait out the timeout and send 0, and the second would find the count at 2 and send
  // 1, so both values must be 1.
  auto rendezvous = [&](MetricSink& s, const DescPtr& d) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, which is what lets the other collector get in and raise the
    // count. The predicate also covers an arrival before the wait began, and the time limit turns
    // a serial run into a failed check instead of a hang.
    bool met = cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= 2; });
    s.send(newConstMetric(d, MetricType::kGauge, met ? 1 : 0, {}));
  };
  Registry r;
  auto a = Desc::make("a", "h", {});
  auto b = Desc::make("b", "h", {});
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{a},
                                                 [&](MetricSink& s) { rendezvous(s, a); }));
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{b},
                                                 [&](MetricSink& s) { rendezvous(s, b); }));
  auto g = r.gather();
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].metrics[0].value, 1);
  EXPECT_EQ(g.families[1].metrics[0].value, 1);
}

TEST(Registry, OverlappingGatheringsAndRegistrations) {
  Registry r;
  auto d = Desc::make("c", "h", {"i"});
  r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{d}, [=](MetricSink& s) {
    // Several gatherings can run this callback at the same time. It only reads its captured
    // descriptor and keeps no state, so it needs no lock.
    for (int i = 0; i < 50; ++i) {
      s.send(newConstMetric(d, MetricType::kCounter, i, {std::to_string(i)}));
    }
  }));
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Atomic because all four threads may raise it; the one check on it runs after they are joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run; the registry and
    // the counter are shared by reference.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        if (t == 0 && k < 20) {
          // The round number keeps each name new, as a repeated one would be refused. These
          // collectors send nothing, so every gathering must still show one family of 50 samples,
          // whether it ran before or after a registration.
          auto e = Desc::make("extra_" + std::to_string(k), "h", {});
          r.mustRegister(describing({e}));
        }
        auto g = r.gather();
        if (!g.errors.empty() || g.families.size() != 1 || g.families[0].metrics.size() != 50) {
          ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Gathers three collectors in a process that may start no thread at all; exits 0 when
// every family came back, else with a code that tells what went wrong.
[[noreturn]] void gatherWithoutThreads() {
  // Linux does not hold root to the process limit, so root is given up first. The group has to
  // change before the user, because afterwards the process may no longer have the right to change
  // it.
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
  const rlimit none{0, 0};
  // A limit of zero leaves running threads alone but makes the start of a new one fail.
  if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(3);
  try {
    // Proves that the limit works before relying on it: std::thread must throw std::system_error
    // here, and the empty handler lets the run go on.
    std::thread([] {}).join();
    _exit(4);  // the limit did not hold: nothing would be tested
  } catch (const std::system_error&) {
  }
  Registry r;
  for (const char* name : {"a", "b", "c"}) {
    auto d = Desc::make(name, "h", {});
    r.mustRegister(std::make_shared<TestCollector>(std::vector<DescPtr>{d}, [d](MetricSink& s) {
      s.send(newConstMetric(d, MetricType::kGauge, 1, {}));
    }));
  }
  auto g = r.gather();
  // _exit ends the child at once, without exit handlers or static destructors, so the code set
  // here is what the parent sees.
  _exit(g.errors.empty() && g.families.size() == 3 ? 0 : 5);
}

// Collectors run on threads of their own; when none can be started the gathering still
// completes on the caller's thread rather than ending the process.
TEST(RegistryDeathTest, GathersWhenNoThreadCanStart) {
  // In this style the child starts the test binary anew instead of going on from a bare fork,
  // which matters once threads are in use. The lowered limit and the changed user stay in the
  // child and do not touch later tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gatherWithoutThreads(), testing::ExitedWithCode(0), "");
}

// Compares addresses, so a function that returned equal but separate registries would fail.
TEST(Registry, DefaultRegistryIsOneInstance) { EXPECT_EQ(&defaultRegistry(), &defaultRegistry()); }

}  // namespace
}  // namespace vux::prom
