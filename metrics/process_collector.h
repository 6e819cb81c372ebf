#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prom/prom.h"
#include "text/result.h"

// The process collector: nine `process_*` families about the daemon's own process, read
// from the Linux proc file system at every collection. A source that cannot be read or
// parsed only leaves out the families that depend on it; nothing is logged.
namespace vux {

// Readers and parsers of proc files: text in, value and error out.
namespace procfs {

// The fields of /proc/PID/stat the collector uses (numbered as in proc(5)).
struct ProcStat {
  uint64_t utime = 0;      // field 14, clock ticks
  uint64_t stime = 0;      // field 15, clock ticks
  uint64_t starttime = 0;  // field 22, clock ticks since boot
  uint64_t vsize = 0;      // field 23, bytes
  int64_t rss = 0;         // field 24, pages
};

// The soft limits of /proc/PID/limits the collector uses; absent when the file has no
// such line. "unlimited" reads as the largest unsigned 64-bit value.
struct ProcLimits {
  std::optional<uint64_t> maxOpenFiles;
  std::optional<uint64_t> maxAddressSpace;
};

// The IpExt octet counters of /proc/PID/net/netstat; 0 when absent from the file.
struct NetstatOctets {
  double inOctets = 0;
  double outOctets = 0;
};

// Clock ticks per second of the stat files, taken as a constant.
inline constexpr double kClockTicksPerSecond = 100;

// Only the first MiB of a proc file is read.
inline constexpr size_t kProcReadLimit = 1 << 20;

Result<ProcStat> parseProcStat(std::string_view text);
// The "btime" value of /proc/stat. Every line the reader interprets must parse.
Result<uint64_t> parseBootTime(std::string_view text);
Result<ProcLimits> parseLimits(std::string_view text);
Result<NetstatOctets> parseNetstat(std::string_view text);

// Reads at most `limit` bytes from the start of a file.
Result<std::string> readFileHead(const std::string& path, size_t limit);

// Counts the entries of an fd directory. On the kernel's proc file system a directory
// size above 0 is the count, which spares listing thousands of descriptors.
Result<uint64_t> countOpenFds(const std::string& fdDir);

}  // namespace procfs

class ProcessCollector : public prom::Collector {
 public:
  // `procRoot` is where the proc file system is mounted; `pid` the process described.
  // Without a directory at `procRoot` now, the collector stays empty for good.
  explicit ProcessCollector(std::string procRoot = "/proc", pid_t pid = getpid());

  void describe(std::vector<prom::DescPtr>& out) const override;
  void collect(prom::MetricSink& out) const override;

 private:
  void collectStat(const std::string& pidDir, prom::MetricSink& out) const;
  void collectLimits(const std::string& pidDir, prom::MetricSink& out) const;
  void collectNetstat(const std::string& pidDir, prom::MetricSink& out) const;

  std::string procRoot_;
  pid_t pid_;
  bool procPresent_;
  long pageSize_;
  prom::DescPtr cpuTotal_, openFds_, maxFds_, vsize_, maxVsize_, rss_, startTime_, netReceive_,
      netTransmit_;
};

}  // namespace vux
