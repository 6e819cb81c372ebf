/*
 * Checks the thread-count parser, the values of the runtime collector against what the process can
 * learn by itself, and the registration of both collectors. Most tests collect once or more
 * through a recording sink and compare with a system call, or with the change caused by a lowered
 * limit, new threads or a large allocation. Several skip under a sanitizer, whose own memory and
 * threads would disturb the numbers. The last test gathers everything through a registry.
 */
#include "metrics/runtime_collector.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/toolkit/recording_sink.h"
#include "testing/toolkit/sanitizer.h"

namespace vux {
namespace {

using namespace procfs;

using testkit::Collected;
using testkit::collectFrom;

// Compared with both the described and the collected names, so a new family must be added here as
// well.
const std::set<std::string> kRuntimeFamilies = {"cxx_threads",
                                                "cxx_info",
                                                "cxx_memory_limit_bytes",
                                                "cxx_max_parallel_threads",
                                                "cxx_malloc_allocated_bytes",
                                                "cxx_malloc_system_bytes",
                                                "cxx_malloc_free_bytes"};

TEST(ParseStatusThreads, Table) {
  struct ThreadsCase {
    std::string name;
    std::string text;
    bool ok;
    uint64_t want;
  };
  // The name counts only at the start of a line: "Threads: 3" as the value of Name must not be
  // taken for the count. A missing or empty value is an error and not 0.
  const std::vector<ThreadsCase> cases = {
      {"among other lines", "Name:\tvuxd\nPid:\t9\nThreads:\t7\nSigQ:\t0/63395\n", true, 7},
      {"last line without newline", "Name:\tvuxd\nThreads:\t12", true, 12},
      {"no Threads line", "Name:\tvuxd\nPid:\t9\n", false, 0},
      {"not a number", "Threads:\tmany\n", false, 0},
      {"empty value", "Threads:\t\n", false, 0},
      {"name only as a prefix of a field value", "Name:\tThreads: 3\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseStatusThreads(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (c.ok) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(RuntimeCollector, DescribesWhatItCollects) {
  RuntimeCollector c;
  std::vector<prom::DescPtr> descs;
  c.describe(descs);
  std::set<std::string> described;
  for (const auto& d : descs) {
    described.insert(d->fqName());
    EXPECT_TRUE(d->validity().ok()) << d->validity().error();
    EXPECT_FALSE(d->help().empty()) << d->fqName();
    // cxx_info still carries a version label when collected, so that label has to be a constant
    // one of its description.
    EXPECT_TRUE(d->variableLabels().empty()) << d->fqName();
  }
  EXPECT_EQ(described, kRuntimeFamilies);

  Collected sink = collectFrom(c);
  EXPECT_TRUE(sink.errors.empty());
  std::set<std::string> collected;
  for (const auto& [name, m] : sink.metrics) collected.insert(name);
  EXPECT_EQ(collected, kRuntimeFamilies);
}

TEST(RuntimeCollector, BuildInfoNamesCompilerAndLibraries) {
  Collected sink = collectFrom(RuntimeCollector());
  const prom::Metric& info = sink.metrics.at("cxx_info");
  EXPECT_EQ(info.value, 1);
  ASSERT_EQ(info.labels().size(), 1u);
  EXPECT_EQ(info.labels()[0].name, "version");
  const std::string v(info.labels()[0].value);
  EXPECT_EQ(v, runtimeVersion());
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ too, hence the second condition around this check. __VERSION__ is a
  // string literal and joins its neighbours at compile time, so the test must be built with the
  // same compiler as the collector.
  EXPECT_EQ(v.rfind("g++ " __VERSION__ ", ", 0), 0u) << v;
#endif
  EXPECT_NE(v.find("libstdc++ 20"), std::string::npos) << v;
  // Asks the C library that is loaded at run time.
  EXPECT_NE(v.find(std::string(", glibc ") + gnu_get_libc_version()), std::string::npos) << v;
}

TEST(RuntimeCollector, SettingsMatchTheProcess) {
  Collected sink = collectFrom(RuntimeCollector());
  struct rlimit data {};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &data), 0);
  EXPECT_EQ(sink.value("cxx_memory_limit_bytes"), static_cast<double>(data.rlim_cur));
  cpu_set_t set;
  // Process id 0 means the calling thread. Its mask may hold fewer CPUs than the machine has, and
  // the family must follow the mask.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(sink.value("cxx_max_parallel_threads"), CPU_COUNT(&set));
}

// A lowered RLIMIT_DATA shows in the next collection. Runs in a child so the lowered
// limit does not reach other tests.
TEST(RuntimeCollector, MemoryLimitFollowsRlimitData) {
  if (sanitizer::kActive) {
    GTEST_SKIP() << sanitizer::kActive << " maps memory of its own: a data-size limit starves it";
  }
  // The child reports through its exit code, since a failed expectation there would not reach the
  // parent. Only the soft limit is lowered, to 3 * 2^30 = 3221225472 bytes, which needs no
  // privilege. std::_Exit leaves without running destructors of static objects or exit handlers.
  EXPECT_EXIT(
      {
        struct rlimit data {};
        ::getrlimit(RLIMIT_DATA, &data);
        data.rlim_cur = 3ull << 30;
        ::setrlimit(RLIMIT_DATA, &data);
        Collected sink = collectFrom(RuntimeCollector());
        std::_Exit(sink.value("cxx_memory_limit_bytes") == 3.0 * (1ull << 30) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeCollector, ThreadsCountsOperatingSystemThreads) {
  if (sanitizer::kActive) {
    GTEST_SKIP() << sanitizer::kActive << " starts threads of its own at any time";
  }
  RuntimeCollector c;
  const double before = collectFrom(c).value("cxx_threads");
  EXPECT_GE(before, 1);
  // `started` counts the three workers and the test thread, so arrive_and_wait returns only once
  // all three are running. `done` then keeps them alive during the collection.
  std::latch started(4), done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      started.count_down();
      done.wait();
    });
  started.arrive_and_wait();
  const double during = collectFrom(c).value("cxx_threads");
  // Released and joined before the comparison, because destroying a thread that is still joinable
  // would end the process.
  done.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(during, before + 3);
}

TEST(RuntimeCollector, AllocatedBytesFollowABigAllocation) {
  if (sanitizer::kActive) {
    GTEST_SKIP() << sanitizer::kActive
                 << " replaces malloc: mallinfo2 does not see its allocations";
  }
  RuntimeCollector c;
  // 64 MiB lies above glibc's largest automatic mmap threshold on 64-bit systems, 32 MiB, so by
  // default the block gets its own mapping and free returns it at once. Both families below must
  // therefore include mmapped bytes and not just those of the arenas.
  constexpr size_t kBig = 64 << 20;
  Collected before = collectFrom(c);
  char* block = static_cast<char*>(std::malloc(kBig));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBig);
  Collected during = collectFrom(c);
  std::free(block);
  Collected after = collectFrom(c);

  for (const char* name : {"cxx_malloc_allocated_bytes", "cxx_malloc_system_bytes"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(during.value(name), before.value(name) + kBig);
    // Half a block, 32 MiB, is left as room for whatever else is allocated between the
    // collections.
    EXPECT_LT(after.value(name), during.value(name) - kBig / 2.0);
  }
}

// The memory families come from one mallinfo2 reading: glibc's arena bytes are exactly
// the in-use plus free chunk bytes, so system = allocated + free in every collection,
// even while other threads allocate and free all the time.
TEST(RuntimeCollector, MemoryFamiliesComeFromOneReading) {
  RuntimeCollector c;
  std::atomic<bool> stop = false;
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t)
    churn.emplace_back([&stop, t] {
      // Each slot that is overwritten frees its old buffer, so allocation and freeing go on side
      // by side. Sizes run from 64 to 20063 bytes, for example 64 + 7919 = 7983 for i = 1 and t =
      // 0, small enough to come from arenas by default.
      std::vector<std::vector<char>> keep(64);
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        keep[i % keep.size()] = std::vector<char>(64 + (i * 7919 + t) % 20000);
    });
  // Counted and checked after the threads are joined, so a failure gives one message and not up to
  // 2000. The sums can be compared exactly, since doubles hold whole byte counts up to 2^53
  // without rounding.
  int mismatches = 0;
  for (int i = 0; i < 2000; ++i) {
    Collected s = collectFrom(c);
    if (s.value("cxx_malloc_system_bytes") !=
        s.value("cxx_malloc_allocated_bytes") + s.value("cxx_malloc_free_bytes"))
      ++mismatches;
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(mismatches, 0);
}

// Both collectors go into a registry in order and gather without error.
TEST(RegisterSelfMetrics, GathersProcessAndRuntimeFamilies) {
  prom::Registry registry;
  // Ends the process if a collector is refused, so a refusal shows as a crash of the test program
  // and not as a failed expectation.
  registerSelfMetrics(registry);
  prom::GatherResult got = registry.gather();
  EXPECT_TRUE(got.errors.empty());
  std::set<std::string> names;
  for (const auto& f : got.families) names.insert(f.name);
  for (const auto& want : kRuntimeFamilies) EXPECT_TRUE(names.count(want)) << want;
  for (const char* want : {"process_cpu_seconds_total", "process_open_fds",
                           "process_start_time_seconds", "process_network_receive_bytes_total"})
    EXPECT_TRUE(names.count(want)) << want;
  // Exactly 7 + 9 = 16 families, so the registry may add none of its own and every process family
  // must be there, including those not named above.
  EXPECT_EQ(names.size(), kRuntimeFamilies.size() + 9);
}

}  // namespace
}  // namespace vux
