/*
 * Turns what the proc tree says about one process into gauges and counters. The constructor checks
 * the tree once and builds the descriptors, which describe announces and collect fills with fresh
 * readings on each call. Collecting reads a file's text, hands it to a parser that touches no
 * files, and sends what the parser returns. Parsers reject malformed text as a whole instead of
 * giving partial results. The collector drops such errors silently, so a source that fails costs
 * only the metrics that depend on it.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/path.h"
#include "text/text.h"

namespace vux {
using namespace procfs;

namespace {

std::optional<uint64_t> parseU64(std::string_view s) { return text::parseDecimal<uint64_t>(s); }

// Picks the lines whose values parseBootTime insists on checking; lines with other keys may hold
// anything. The prefix test covers both the total "cpu" line and numbered ones such as "cpu0".
bool isInterpretedStatKey(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "btime", "intr", "ctxt", "processes", "procs_running", "procs_blocked", "softirq"};
  for (auto k : kKeys)
    if (key == k) return true;
  return key.starts_with("cpu");
}

// The comparison is exact, so parseLimits must cut the name off before its padding.
bool isKnownLimit(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "Max cpu time",       "Max file size",     "Max data size",         "Max stack size",
      "Max core file size", "Max resident set",  "Max processes",         "Max open files",
      "Max locked memory",  "Max address space", "Max file locks",        "Max pending signals",
      "Max msgqueue size",  "Max nice priority", "Max realtime priority", "Max realtime timeout"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

namespace procfs {

Result<ProcStat> parseProcStat(std::string_view text) {
  // The command name (field 2) may hold spaces and ")", so count from the last ")".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fail("stat: no closing parenthesis");
  // For "7 (a) b) S 1 ..." the last parenthesis is the one after "b", so f[0] is "S", whatever the
  // command name contains.
  std::vector<std::string_view> f = text::asciiFields(text.substr(close + 1));
  // f[0] is field 3; field n is f[n - 3].
  if (f.size() < 22) return fail("stat: too few fields");
  auto utime = parseU64(f[14 - 3]), stime = parseU64(f[15 - 3]), start = parseU64(f[22 - 3]),
       vsize = parseU64(f[23 - 3]);
  // Unlike the other four fields, this one is parsed as signed, so a negative number is not an
  // error.
  auto rss = text::parseDecimal<int64_t>(f[24 - 3]);
  if (!utime || !stime || !start || !vsize || !rss) return fail("stat: malformed field");
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

// One bad value in a checked line fails the whole text, even when the btime line itself is fine.
Result<uint64_t> parseBootTime(std::string_view text) {
  std::optional<uint64_t> btime;
  for (std::string_view line : text::splitLineFeeds(text)) {
    std::vector<std::string_view> f = text::asciiFields(line);
    if (f.empty() || !isInterpretedStatKey(f[0])) continue;
    std::string_view key = f[0];
    if (f.size() < 2) return fail("stat: no value for " + std::string(key));
    // The rest of the key must be a number: "cpu12" passes, "cpufoo" is an error.
    if (key.starts_with("cpu") && key != "cpu" && !parseU64(key.substr(3)))
      return fail("stat: malformed cpu line " + std::string(key));
    for (size_t i = 1; i < f.size(); ++i)
      if (!parseU64(f[i])) return fail("stat: malformed value in " + std::string(key));
    // The loop above has already parsed f[1], so this cannot clear btime. If the line is repeated,
    // the last one wins.
    if (key == "btime") btime = parseU64(f[1]);
  }
  if (!btime) return fail("stat: no btime line");
  return *btime;
}

Result<ProcLimits> parseLimits(std::string_view text) {
  std::vector<std::string_view> lines = text::splitLineFeeds(text);
  ProcLimits out;
  for (size_t n = 1; n < lines.size(); ++n) {  // line 0 holds the column titles
    std::string_view line = lines[n];
    size_t gap = 0;
    // Limit names contain single spaces, so only two whitespace characters in a row end the name.
    // For "Max open files" followed by padding, gap stops at 14, the length of the name.
    while (gap + 1 < line.size() &&
           !(text::isAsciiSpace(line[gap]) && text::isAsciiSpace(line[gap + 1])))
      ++gap;
    // An empty line, or one without such a pair, ends up here and fails the whole text.
    if (gap + 1 >= line.size()) return fail("limits: no column gap");
    std::string_view name = line.substr(0, gap);
    if (!name.starts_with("Max ")) return fail("limits: line does not name a limit");
    std::vector<std::string_view> cols = text::asciiFields(line.substr(gap));
    if (cols.size() < 2) return fail("limits: missing soft or hard limit");
    // This comes after the layout checks, so an unknown limit must still have the right shape, but
    // its value is not parsed.
    if (!isKnownLimit(name)) continue;
    // "unlimited" becomes the largest uint64_t, which the collector sends as a double of about
    // 1.8e19. The hard limit only has to be present.
    std::optional<uint64_t> soft = cols[0] == "unlimited"
                                       ? std::optional(std::numeric_limits<uint64_t>::max())
                                       : parseU64(cols[0]);
    if (!soft) return fail("limits: malformed soft limit of " + std::string(name));
    if (name == "Max open files") out.maxOpenFiles = soft;
    if (name == "Max address space") out.maxAddressSpace = soft;
  }
  return out;
}

// Lines come in pairs, names first and values second, matched by position. Without an "IpExt:"
// section the totals keep their initial values and the call still succeeds.
Result<NetstatOctets> parseNetstat(std::string_view text) {
  std::vector<std::string_view> lines = text::splitLineFeeds(text);
  if (lines.size() % 2 != 0) return fail("netstat: names line without values line");
  NetstatOctets out;
  for (size_t n = 0; n < lines.size(); n += 2) {
    std::vector<std::string_view> names = vux::text::splitOn(lines[n], ' ');
    std::vector<std::string_view> values = vux::text::splitOn(lines[n + 1], ' ');
    if (names[0].size() < 2 || !names[0].ends_with(':'))
      return fail("netstat: line without section name");
    if (names.size() != values.size()) return fail("netstat: field count mismatch");
    bool ipExt = names[0] == "IpExt:";
    // Index 0 is the section label, not a number.
    for (size_t i = 1; i < values.size(); ++i) {
      std::optional<double> v;
      // Unsigned is tried first so that values above the int64_t range are kept; the signed
      // attempt then accepts negatives such as -1.
      if (auto u = parseU64(values[i]))
        v = static_cast<double>(*u);
      else if (auto s = text::parseDecimal<int64_t>(values[i]))
        v = static_cast<double>(*s);
      if (!v) return fail("netstat: malformed value");
      if (ipExt && names[i] == "InOctets") out.inOctets = *v;
      if (ipExt && names[i] == "OutOctets") out.outOctets = *v;
    }
  }
  return out;
}

Result<std::string> readFileHead(const std::string& path, size_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path + ": " + text::systemErrorText(errno));
  text::FileRead r = text::readUpTo(fd.get(), limit);
  if (r.err != 0) return fail(path + ": " + text::systemErrorText(r.err));
  // The move is needed because a member of a local variable is not moved implicitly on return.
  return std::move(r.content);
}

Result<uint64_t> countOpenFds(const std::string& fdDir) {
  struct statfs fs {};
  struct stat st {};
  // Linux can report the number of open descriptors as the size of this proc directory, which
  // saves listing it. On another filesystem the size means something else, and a size of 0 may
  // mean the kernel gives no count, so both cases fall through to the listing.
  if (::statfs(fdDir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC &&
      ::stat(fdDir.c_str(), &st) == 0 && st.st_size > 0)
    return static_cast<uint64_t>(st.st_size);
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return fail(fdDir + ": " + text::systemErrorText(errno));
  uint64_t count = 0;
  while (dirent* e = ::readdir(dir)) {
    // A directory holding ".", "..", "0", "1" and "2" counts as 3.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace procfs

ProcessCollector::ProcessCollector(std::string procRoot, pid_t pid)
    : procRoot_(std::move(procRoot)), pid_(pid), pageSize_(::sysconf(_SC_PAGESIZE)) {
  struct stat st {};
  // Decided once: a root that appears later is not noticed by this object.
  procPresent_ = ::stat(procRoot_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto d = [](const char* name, const char* help) { return prom::Desc::make(name, help, {}); };
  cpuTotal_ = d("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
  openFds_ = d("process_open_fds", "Number of open file descriptors.");
  maxFds_ = d("process_max_fds", "Maximum number of open file descriptors.");
  vsize_ = d("process_virtual_memory_bytes", "Virtual memory size in bytes.");
  maxVsize_ =
      d("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.");
  rss_ = d("process_resident_memory_bytes", "Resident memory size in bytes.");
  startTime_ =
      d("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
  netReceive_ = d("process_network_receive_bytes_total",
                  "Number of bytes received by the process over the network.");
  netTransmit_ = d("process_network_transmit_bytes_total",
                   "Number of bytes sent by the process over the network.");
}

void ProcessCollector::describe(std::vector<prom::DescPtr>& out) const {
  if (!procPresent_) return;
  out.insert(out.end(), {cpuTotal_, openFds_, maxFds_, vsize_, maxVsize_, rss_, startTime_,
                         netReceive_, netTransmit_});
}

void ProcessCollector::collect(prom::MetricSink& out) const {
  if (!procPresent_) return;
  std::string pidDir = text::joinPath({procRoot_, std::to_string(pid_)});
  struct stat st {};
  // A process that has already gone yields no metrics at all.
  if (::stat(pidDir.c_str(), &st) != 0) return;
  collectStat(pidDir, out);
  if (auto fds = countOpenFds(text::joinPath({pidDir, "fd"})); fds.ok())
    out.send(prom::newConstMetric(openFds_, prom::MetricType::kGauge,
                                  static_cast<double>(fds.value()), {}));
  collectLimits(pidDir, out);
  collectNetstat(pidDir, out);
}

void ProcessCollector::collectStat(const std::string& pidDir, prom::MetricSink& out) const {
  auto text = readFileHead(text::joinPath({pidDir, "stat"}), kProcReadLimit);
  if (!text.ok()) return;
  auto stat = parseProcStat(text.value());
  if (!stat.ok()) return;
  const ProcStat& s = stat.value();
  // At 100 ticks per second, utime 150 and stime 50 give 2.0 seconds.
  double cpu = static_cast<double>(s.utime + s.stime) / kClockTicksPerSecond;
  out.send(prom::newConstMetric(cpuTotal_, prom::MetricType::kCounter, cpu, {}));
  out.send(
      prom::newConstMetric(vsize_, prom::MetricType::kGauge, static_cast<double>(s.vsize), {}));
  // The kernel counts rss in pages: 500 pages of 4096 bytes are 2048000 bytes.
  out.send(prom::newConstMetric(rss_, prom::MetricType::kGauge,
                                static_cast<double>(s.rss) * static_cast<double>(pageSize_), {}));
  // This is the system-wide stat file, read after the metrics above are sent, so a failure here
  // loses only the start time.
  auto sysStat = readFileHead(text::joinPath({procRoot_, "stat"}), kProcReadLimit);
  if (!sysStat.ok()) return;
  auto btime = parseBootTime(sysStat.value());
  if (!btime.ok()) return;
  // starttime counts ticks since boot. With btime 1700000000 and 250 ticks at 100 per second, the
  // result is 1700000002.5.
  double start =
      static_cast<double>(btime.value()) + static_cast<double>(s.starttime) / kClockTicksPerSecond;
  out.send(prom::newConstMetric(startTime_, prom::MetricType::kGauge, start, {}));
}

void ProcessCollector::collectLimits(const std::string& pidDir, prom::MetricSink& out) const {
  auto text = readFileHead(text::joinPath({pidDir, "limits"}), kProcReadLimit);
  if (!text.ok()) return;
  auto limits = parseLimits(text.value());
  if (!limits.ok()) return;
  // A limit whose line was absent is left out, not sent as zero.
  if (limits.value().maxOpenFiles)
    out.send(prom::newConstMetric(maxFds_, prom::MetricType::kGauge,
                                  static_cast<double>(*limits.value().maxOpenFiles), {}));
  if (limits.value().maxAddressSpace)
    out.send(prom::newConstMetric(maxVsize_, prom::MetricType::kGauge,
                                  static_cast<double>(*limits.value().maxAddressSpace), {}));
}

// The kernel keeps these counters per network namespace, so they include the traffic of other
// processes sharing it.
void ProcessCollector::collectNetstat(const std::string& pidDir, prom::MetricSink& out) const {
  auto text = readFileHead(text::joinPath({pidDir, "net/netstat"}), kProcReadLimit);
  if (!text.ok()) return;
  auto net = parseNetstat(text.value());
  if (!net.ok()) return;
  out.send(prom::newConstMetric(netReceive_, prom::MetricType::kCounter, net.value().inOctets, {}));
  out.send(
      prom::newConstMetric(netTransmit_, prom::MetricType::kCounter, net.value().outOctets, {}));
}

}  // namespace vux
