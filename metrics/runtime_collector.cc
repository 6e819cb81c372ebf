/*
 * Publishes gauges about the process's own C++ runtime. The constructor builds the descriptors
 * once; each collection then reads the status file, allocator statistics, data limit and CPU set
 * afresh. readRuntime gathers all of these but the thread count in one pass, and collect turns
 * them into metrics. A value that can't be obtained leaves its family out of that collection and
 * sends no error.
 */
#include "metrics/runtime_collector.h"

#include <gnu/libc-version.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <memory>
#include <thread>

#include "text/text.h"

namespace vux {
namespace {

// Two levels are needed because # quotes its argument unexpanded: used directly on __GLIBCXX__ it
// would give that name, not its number.
#define VUX_STR2(x) #x
#define VUX_STR(x) VUX_STR2(x)

// Clang also defines __GNUC__, so it has to be tested first.
std::string compilerVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown compiler";
#endif
}

std::string cxxLibraryVersion() {
#if defined(__GLIBCXX__)
  return "libstdc++ " VUX_STR(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  return "libc++ " VUX_STR(_LIBCPP_VERSION);
#else
  return "unknown C++ library";
#endif
}

uint64_t countCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in the affinity mask, so a process pinned to 4 of 16 CPUs reports 4. The call
  // can fail where the kernel's mask is larger than cpu_set_t; the fallback may return 0 for
  // unknown, which collect leaves out.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint64_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// A double holds integers exactly up to 2^53, so realistic byte counts stay exact, while an
// unlimited 2^64-1 rounds to 2^64.
prom::MetricOrError gauge(const prom::DescPtr& d, uint64_t v) {
  return prom::newConstMetric(d, prom::MetricType::kGauge, static_cast<double>(v), {});
}

}  // namespace

std::string runtimeVersion() {
  return compilerVersion() + ", " + cxxLibraryVersion() + ", glibc " + gnu_get_libc_version();
}

RuntimeReading readRuntime() {
  RuntimeReading r;
  struct mallinfo2 mi = ::mallinfo2();
  r.arenaBytes = mi.arena;
  r.mmappedBytes = mi.hblkhd;
  r.inUseBytes = mi.uordblks;
  r.freeBytes = mi.fordblks;
  struct rlimit lim {};
  // Left empty on failure, which keeps an unknown limit apart from a limit of zero.
  if (::getrlimit(RLIMIT_DATA, &lim) == 0) r.dataLimit = static_cast<uint64_t>(lim.rlim_cur);
  r.parallelThreads = countCpus();
  return r;
}

Result<uint64_t> procfs::parseStatusThreads(std::string_view text) {
  for (std::string_view line : vux::text::splitOn(text, '\n')) {
    // Matches only at the start of a line, so "Name:\tThreads: 3" is passed over.
    if (!line.starts_with("Threads:")) continue;
    line.remove_prefix(8);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    const std::optional<uint64_t> v = vux::text::parseDecimal<uint64_t>(line);
    // The first matching line decides: a bad number ends the search with an error.
    if (!v) return fail("status: malformed Threads line");
    return *v;
  }
  return fail("status: no Threads line");
}

RuntimeCollector::RuntimeCollector(std::string statusPath) : statusPath_(std::move(statusPath)) {
  threads_ =
      prom::Desc::make("cxx_threads", "Number of operating-system threads of the process.", {});
  info_ = prom::Desc::make(
      "cxx_info", "Versions of the compiler, C++ library and C library the daemon runs on.", {},
      {{"version", runtimeVersion()}});
  memoryLimit_ = prom::Desc::make(
      "cxx_memory_limit_bytes",
      "Soft limit (RLIMIT_DATA) on the heap and private memory malloc may obtain, in bytes.", {});
  maxThreads_ = prom::Desc::make("cxx_max_parallel_threads",
                                 "Number of CPUs the process may run on, the largest number of "
                                 "its threads running code at the same time.",
                                 {});
  allocated_ = prom::Desc::make(
      "cxx_malloc_allocated_bytes",
      "Bytes in malloc chunks allocated and still in use (mallinfo2 uordblks + hblkhd).", {});
  heapSys_ = prom::Desc::make(
      "cxx_malloc_system_bytes",
      "Bytes malloc obtained from the operating system (mallinfo2 arena + hblkhd).", {});
  heapIdle_ = prom::Desc::make(
      "cxx_malloc_free_bytes",
      "Bytes malloc holds in free chunks, waiting to be used (mallinfo2 fordblks).", {});
}

void RuntimeCollector::describe(std::vector<prom::DescPtr>& out) const {
  out.insert(out.end(),
             {threads_, info_, memoryLimit_, maxThreads_, allocated_, heapSys_, heapIdle_});
}

void RuntimeCollector::collect(prom::MetricSink& out) const {
  if (auto status = procfs::readFileHead(statusPath_, procfs::kProcReadLimit); status.ok()) {
    if (auto n = procfs::parseStatusThreads(status.value()); n.ok())
      out.send(gauge(threads_, n.value()));
  }
  out.send(prom::newConstMetric(info_, prom::MetricType::kGauge, 1, {}));

  // Taken after the status file is read, so that file access never holds up another scrape.
  std::lock_guard lock(mu_);
  const RuntimeReading r = readRuntime();  // the one reading every family below comes from
  if (r.dataLimit) out.send(gauge(memoryLimit_, *r.dataLimit));
  if (r.parallelThreads > 0) out.send(gauge(maxThreads_, r.parallelThreads));
  // uordblks leaves out mmapped chunks, so they are added to both sums. With arena 10, mmapped 64,
  // in use 6 and free 4, this gives allocated 70, system 74 and free 4.
  out.send(gauge(allocated_, r.inUseBytes + r.mmappedBytes));
  out.send(gauge(heapSys_, r.arenaBytes + r.mmappedBytes));
  out.send(gauge(heapIdle_, r.freeBytes));
}

void registerSelfMetrics(prom::Registry& registry) {
  registry.mustRegister(std::make_shared<ProcessCollector>());
  registry.mustRegister(std::make_shared<RuntimeCollector>());
}

}  // namespace vux
