#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/process_collector.h"
#include "prom/prom.h"

// The runtime collector: what the C++ runtime of the daemon (libstdc++ on glibc) can
// truthfully say about itself, under the `cxx_` prefix. There is no garbage collector and
// there are no lightweight tasks, so those families do not exist here; the memory
// families come from glibc's allocator statistics (mallinfo2). docs/development.md says
// which runtime roles are published and why the others are not.
namespace vux {

// One reading of the allocator statistics and runtime settings, taken together so that
// the families published from it agree with each other.
struct RuntimeReading {
  // From mallinfo2(), summed over all arenas by glibc.
  uint64_t arenaBytes = 0;            // arena: brk/mmap'd arena memory obtained from the OS
  uint64_t mmappedBytes = 0;          // hblkhd: chunks served by their own mmap
  uint64_t inUseBytes = 0;            // uordblks: arena bytes in chunks handed out
  uint64_t freeBytes = 0;             // fordblks: arena bytes in free chunks, top included
  std::optional<uint64_t> dataLimit;  // soft RLIMIT_DATA; unlimited is 2^64-1
  uint64_t parallelThreads = 0;       // CPUs the process may run on
};

RuntimeReading readRuntime();

namespace procfs {
// The "Threads:" count of a /proc/PID/status text.
Result<uint64_t> parseStatusThreads(std::string_view text);
}  // namespace procfs

// Compiler, C++ library and C library versions, e.g.
// "g++ 12.2.0, libstdc++ 20230528, glibc 2.36".
std::string runtimeVersion();

class RuntimeCollector : public prom::Collector {
 public:
  // `statusPath` is the status file the thread count is read from.
  explicit RuntimeCollector(std::string statusPath = "/proc/self/status");

  void describe(std::vector<prom::DescPtr>& out) const override;
  void collect(prom::MetricSink& out) const override;

 private:
  std::string statusPath_;
  // Serialises reading and publishing the allocator statistics of overlapping scrapes.
  mutable std::mutex mu_;
  prom::DescPtr threads_, info_, memoryLimit_, maxThreads_, allocated_, heapSys_, heapIdle_;
};

// Registers the process collector, then the runtime collector, with `registry`; ends the
// process if either is refused. Called once by main before anything else.
void registerSelfMetrics(prom::Registry& registry);

}  // namespace vux
