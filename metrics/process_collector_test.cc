/*
 * Checks the proc parsers on literal text, then the collector on a whole fixture tree, on damaged
 * copies of it and on the live proc of the test process. The parser tests are tables: each row
 * pairs a text with success or failure, and values are compared only where success is expected.
 * The collector tests gather one collection into a recording sink and compare the set of family
 * names, so that a family left out and one wrongly kept both show. Tests that change files work on
 * a private copy, while the live tests compare collections with what system calls report or with a
 * change they make themselves.
 */
#include "metrics/process_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/toolkit/recording_sink.h"
#include "testing/toolkit/toolkit.h"
#include "text/fd.h"

namespace vux {
namespace {

using namespace procfs;

namespace fs = std::filesystem;

// What the word "unlimited" must parse to, the largest unsigned 64-bit value.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The fixture tree keeps its process files under this number. The damage tests spell the same
// directory as "4242/..." in their paths, so the two must change together.
constexpr pid_t kFixturePid = 4242;

using testkit::Collected;
using testkit::collectFrom;

// The full result when every source can be read. Being a set, it compares without regard to
// publishing order, but it also hides duplicates, which is why FixtureValues checks the counts
// separately.
const std::set<std::string> kAllFamilies = {"process_cpu_seconds_total",
                                            "process_open_fds",
                                            "process_max_fds",
                                            "process_virtual_memory_bytes",
                                            "process_virtual_memory_max_bytes",
                                            "process_resident_memory_bytes",
                                            "process_start_time_seconds",
                                            "process_network_receive_bytes_total",
                                            "process_network_transmit_bytes_total"};

// Takes `all` by value, so the shared constant stays whole. Erasing a name that is not in the set
// does nothing, so a misspelt name leaves the expected set too large and the comparison fails.
std::set<std::string> without(std::set<std::string> all, const std::set<std::string>& gone) {
  for (const auto& g : gone) all.erase(g);
  return all;
}

// A private copy of the fixture tree that a test may damage.
class FixtureCopy {
 public:
  // `root_` is initialised before this body runs, so proc() already gives a usable path. The
  // recursive copy creates the "proc" directory itself, and throws if copying fails, which ends
  // the test before it can run on half a tree.
  FixtureCopy() { fs::copy(VUX_PROC_FIXTURE, proc(), fs::copy_options::recursive); }
  std::string proc() const { return root_.str() + "/proc"; }
  // Replaces the whole file, whose directory must already exist because an ofstream creates none.
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before a collector reads it.
  void write(const std::string& rel, const std::string& text) const {
    std::ofstream(proc() + "/" + rel, std::ios::trunc) << text;
  }

 private:
  testkit::TempDir root_{"vux-proc"};
};

// ---- /proc/PID/stat ----

struct StatCase {
  std::string name;
  std::string text;
  bool ok;
  // Compared only when `ok` is true. The values stand in member order: utime, stime, starttime,
  // vsize, rss.
  ProcStat want;
};

TEST(ParseProcStat, Table) {
  // Everything after the name, beginning with the state as field 3. Counting on from there, 150 is
  // field 14 (utime), 50 is field 15, 12345 is field 22, 123456789 is field 23 and 1000 is field
  // 24 (rss).
  const std::string tail =
      " S 1 9 9 0 -1 4194560 900 0 3 0 150 50 7 8 20 0 3 0 12345 123456789 1000 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  // The name may itself hold spaces and parentheses, so fields can only be counted from the last
  // closing parenthesis. In "(a) b (c) ) d)" a count from the first one would start at "b" and
  // shift every field. The short row ends at field 23, one before rss, and must fail rather than
  // give rss as 0. "1x0" must not pass as 1.
  const std::vector<StatCase> cases = {
      {"plain name", "9 (vuxd)" + tail, true, {150, 50, 12345, 123456789, 1000}},
      {"name with spaces and parentheses",
       "9 (a) b (c) ) d)" + tail,
       true,
       {150, 50, 12345, 123456789, 1000}},
      {"name looking like fields",
       "9 (S 1 2 3 4 5 6 7 8 9 10 11 12)" + tail,
       true,
       {150, 50, 12345, 123456789, 1000}},
      {"no closing parenthesis", "9 (vuxd" + tail, false, {}},
      {"cut short before rss",
       "9 (vuxd) S 1 9 9 0 -1 4194560 900 0 3 0 150 50 7 8 20 0 3 0 "
       "12345 123456789\n",
       false,
       {}},
      {"letters in utime",
       "9 (vuxd) S 1 9 9 0 -1 4194560 900 0 3 0 1x0 50 7 8 20 0 3 0 12345 "
       "123456789 1000\n",
       false,
       {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseProcStat(c.text);
    // A fatal check, so that value() below is not asked of a result that failed where success was
    // expected. It also ends the table at the first such row, which the trace names.
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (!c.ok) continue;
    EXPECT_EQ(got.value().utime, c.want.utime);
    EXPECT_EQ(got.value().stime, c.want.stime);
    EXPECT_EQ(got.value().starttime, c.want.starttime);
    EXPECT_EQ(got.value().vsize, c.want.vsize);
    EXPECT_EQ(got.value().rss, c.want.rss);
  }
}

// ---- /proc/stat ----

TEST(ParseBootTime, Table) {
  struct BootCase {
    std::string name;
    std::string text;
    bool ok;
    uint64_t btime;
  };
  // Both forms of the line: the total, whose name is followed by two spaces, and one for a
  // numbered CPU.
  const std::string cpu = "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n";
  // A machine with many interrupts writes an intr line longer than 64 KiB.
  std::string longIntr = "intr";
  // Four bytes of name plus 40000 times two bytes make 80004, past the 65536 of a 64 KiB line
  // buffer.
  for (int i = 0; i < 40000; ++i) longIntr += " 1";
  // A file is good only if every interpreted line in it parses, wherever it stands: the bad ctxt
  // row comes after a good btime, so a parser may not stop at btime. Lines with other names, such
  // as swap, and empty lines may hold anything. The long intr line appears once good and once with
  // a bad last value, which shows that it is checked to its end and not cut.
  const std::vector<BootCase> cases = {
      {"btime among interpreted lines",
       cpu + "intr 9 1 2\nctxt 5\nbtime 1700000000\nprocesses 7\nprocs_running 1\n"
             "procs_blocked 0\nsoftirq 1 2 3 4 5 6 7 8 9 10 11\n",
       true, 1700000000},
      {"lines the reader does not interpret are ignored",
       "page 5 1\nswap garbage here\n\nbtime 1700000000\n", true, 1700000000},
      {"no final newline", "btime 42", true, 42},
      {"no btime line", cpu + "ctxt 5\n", false, 0},
      {"btime not a number", "btime soon\n", false, 0},
      {"btime without value", "btime\n", false, 0},
      {"bad intr value fails the file", "intr 9 x 2\nbtime 1700000000\n", false, 0},
      {"a long intr line is read whole", longIntr + "\nbtime 7\n", true, 7},
      {"a bad value at a long intr line's end fails the file", longIntr + " x\nbtime 7\n", false,
       0},
      {"bad softirq value fails the file", "softirq 1 -2\nbtime 1700000000\n", false, 0},
      {"bad ctxt after btime fails the file", "btime 1700000000\nctxt five\n", false, 0},
      {"cpu line with a bad number", "cpu3 1 2 x\nbtime 1700000000\n", false, 0},
      {"cpu line with a bad cpu number", "cpuX 1 2 3\nbtime 1700000000\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseBootTime(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (c.ok) {
      EXPECT_EQ(got.value(), c.btime);
    }
  }
}

// ---- /proc/PID/limits ----

TEST(ParseLimits, Table) {
  const std::string head =
      "Limit                     Soft Limit           Hard Limit           Units     \n";
  // Lays out a row in the fixed columns of the title line: 26 characters for the name and 21 for
  // each limit. "Max open files" has 14 characters and so gets 12 spaces after it. resize would
  // cut a longer text, so names and values must stay shorter than their columns. The unit is
  // "files" even for the address space row, which must still parse.
  auto line = [](const std::string& name, const std::string& soft, const std::string& hard) {
    std::string l = name;
    l.resize(26, ' ');
    std::string s = soft;
    s.resize(21, ' ');
    std::string h = hard;
    h.resize(21, ' ');
    return l + s + h + "files     \n";
  };
  struct LimitCase {
    std::string name;
    std::string text;
    bool ok;
    // std::nullopt stands for a limit with no line in the text, as distinct from kU64Max for an
    // unlimited one.
    std::optional<uint64_t> files, space;
  };
  // Names contain single spaces, so only a run of two or more can end one; with one space before
  // it, 1024 cannot be told from the name. Strictness depends on the limit: a bad soft value fails
  // the text for a known limit even if the collector does not use it ("Max cpu time"), but is let
  // through for an unknown one ("Max frobs"). The line's shape is checked for both kinds, and an
  // empty line fails the text.
  const std::vector<LimitCase> cases = {
      {"soft 1024 under unlimited hard",
       head + line("Max open files", "1024", "unlimited") +
           line("Max address space", "unlimited", "unlimited"),
       true, 1024, kU64Max},
      {"hard limit is not used", head + line("Max open files", "1024", "524288"), true, 1024,
       std::nullopt},
      {"unlimited soft", head + line("Max open files", "unlimited", "unlimited"), true, kU64Max,
       std::nullopt},
      {"title line only", head, true, std::nullopt, std::nullopt},
      {"unit column may be empty",
       head + "Max nice priority         0                    0                    \n", true,
       std::nullopt, std::nullopt},
      {"other limits' odd soft values are not checked",
       head + "Max frobs                 lots                 lots\n", true, std::nullopt,
       std::nullopt},
      {"soft limit of a known limit not a number",
       head + line("Max open files", "1k", "4096"),
       false,
       {},
       {}},
      {"soft limit of another known limit not a number",
       head + line("Max cpu time", "-1", "unlimited"),
       false,
       {},
       {}},
      {"line not naming a limit", head + "Min open files            1024   4096\n", false, {}, {}},
      {"single space before soft limit", head + "Max open files 1024 4096 files\n", false, {}, {}},
      {"hard limit missing", head + "Max open files            1024\n", false, {}, {}},
      {"empty line inside", head + "\n" + line("Max open files", "1024", "4096"), false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLimits(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (!c.ok) continue;
    EXPECT_EQ(got.value().maxOpenFiles, c.files);
    EXPECT_EQ(got.value().maxAddressSpace, c.space);
  }
}

// ---- /proc/PID/net/netstat ----

TEST(ParseNetstat, Table) {
  struct NetCase {
    std::string name;
    std::string text;
    bool ok;
    double in, out;
  };
  // A section is two lines with the same prefix, names first and then values, matched by position:
  // here EmbryonicRsts is 12.
  const std::string tcp = "TcpExt: SyncookiesSent EmbryonicRsts\nTcpExt: 0 12\n";
  // An absent section or counter gives 0, but a malformed pair in any section fails the whole
  // text. In the rounding row, 2^64-1 becomes 2^64, and 9007199254740993, which is 2^53+1, lies
  // halfway between two doubles and goes to the even one, 2^53. "MPTcpExt" ends like another
  // prefix but is a section of its own, so its octets must not be counted.
  const std::vector<NetCase> cases = {
      {"IpExt after TcpExt", tcp + "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 123456 654321\n",
       true, 123456, 654321},
      {"no IpExt section", tcp, true, 0, 0},
      {"IpExt without OutOctets", "IpExt: InOctets\nIpExt: 77\n", true, 77, 0},
      {"empty file", "", true, 0, 0},
      {"largest counter rounds to the nearest double",
       "IpExt: InOctets OutOctets\nIpExt: 18446744073709551615 9007199254740993\n", true,
       18446744073709551616.0, 9007199254740992.0},
      {"octets of another section are not IpExt's", "MPTcpExt: InOctets OutOctets\nMPTcpExt: 5 6\n",
       true, 0, 0},
      {"names line without values line", tcp + "IpExt: InOctets\n", false, 0, 0},
      {"field counts differ", "IpExt: InOctets OutOctets\nIpExt: 1 2 3\n", false, 0, 0},
      {"bad value in another section", "TcpExt: A B\nTcpExt: 1 x\nIpExt: InOctets\nIpExt: 5\n",
       false, 0, 0},
      {"two spaces make an empty value", "IpExt: InOctets OutOctets\nIpExt: 1  2\n", false, 0, 0},
      {"names line without section colon", "IpExt InOctets\nIpExt: 5\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseNetstat(c.text);
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (!c.ok) continue;
    // Compared exactly on purpose, since a tolerance would hide the rounding that one of the rows
    // is there to pin.
    EXPECT_EQ(got.value().inOctets, c.in);
    EXPECT_EQ(got.value().outOctets, c.out);
  }
}

// ---- the collector on fixture trees ----

TEST(ProcessCollector, FixtureValues) {
  ProcessCollector c(VUX_PROC_FIXTURE, kFixturePid);
  std::vector<prom::DescPtr> descs;
  c.describe(descs);
  EXPECT_EQ(descs.size(), 9u);

  Collected sink = collectFrom(c);
  EXPECT_TRUE(sink.errors.empty());
  // Fatal, so that the lookups with at() below find every family.
  ASSERT_EQ(sink.names(), kAllFamilies);
  // names() would look the same if a family were published twice; the count per name shows it.
  for (const auto& [name, n] : sink.counts) EXPECT_EQ(n, 1) << name;

  struct Want {
    std::string family;
    prom::MetricType type;
    double value;
  };
  // Asked of the system, because rss is in pages and the expected bytes depend on the machine's
  // page size.
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // 1700000123.45 fits a boot time of 1700000000 seconds plus 12345 ticks at 100 per second.
  // 1.8446744073709552e+19 is the double nearest to the 2^64-1 that stands for an unlimited
  // address space.
  const std::vector<Want> wants = {
      {"process_cpu_seconds_total", prom::MetricType::kCounter, 2},  // (150 + 50) / 100
      {"process_virtual_memory_bytes", prom::MetricType::kGauge, 123456789},
      {"process_resident_memory_bytes", prom::MetricType::kGauge, 1000 * page},
      {"process_start_time_seconds", prom::MetricType::kGauge, 1700000123.45},
      {"process_open_fds", prom::MetricType::kGauge, 3},  // entries, not the directory size
      {"process_max_fds", prom::MetricType::kGauge, 1024},
      {"process_virtual_memory_max_bytes", prom::MetricType::kGauge, 1.8446744073709552e+19},
      {"process_network_receive_bytes_total", prom::MetricType::kCounter, 123456},
      {"process_network_transmit_bytes_total", prom::MetricType::kCounter, 654321},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.family);
    const prom::Metric& m = sink.metrics.at(w.family);
    EXPECT_EQ(m.type, w.type);
    // Allows a difference of a few units in the last place, which the fractional start time may
    // need after a division and a sum.
    EXPECT_DOUBLE_EQ(m.value, w.value);
    EXPECT_TRUE(m.labels().empty());
  }
  // On the common page size, also pins the product as a literal: 1000 pages of 4096 bytes.
  if (page == 4096) {
    EXPECT_EQ(sink.metrics.at("process_resident_memory_bytes").value, 4096000);
  }
}

TEST(ProcessCollector, HelpTextsAreTheStandardOnes) {
  ProcessCollector c(VUX_PROC_FIXTURE, kFixturePid);
  std::vector<prom::DescPtr> descs;
  c.describe(descs);
  std::map<std::string, std::string> help;
  // Keyed by name so that the checks do not depend on the order of describe(). A family that is
  // not described makes at() throw, which fails the test.
  for (const auto& d : descs) help[d->fqName()] = d->help();
  EXPECT_EQ(help.at("process_cpu_seconds_total"),
            "Total user and system CPU time spent in seconds.");
  EXPECT_EQ(help.at("process_open_fds"), "Number of open file descriptors.");
  EXPECT_EQ(help.at("process_max_fds"), "Maximum number of open file descriptors.");
  EXPECT_EQ(help.at("process_virtual_memory_bytes"), "Virtual memory size in bytes.");
  EXPECT_EQ(help.at("process_virtual_memory_max_bytes"),
            "Maximum amount of virtual memory available in bytes.");
  EXPECT_EQ(help.at("process_resident_memory_bytes"), "Resident memory size in bytes.");
  EXPECT_EQ(help.at("process_start_time_seconds"),
            "Start time of the process since unix epoch in seconds.");
  EXPECT_EQ(help.at("process_network_receive_bytes_total"),
            "Number of bytes received by the process over the network.");
  EXPECT_EQ(help.at("process_network_transmit_bytes_total"),
            "Number of bytes sent by the process over the network.");
}

// Each damaged source leaves out exactly the families built from it.
TEST(ProcessCollector, FailingSourceLeavesOutItsFamilies) {
  struct DamageCase {
    std::string name;
    std::string path;  // relative to the proc root
    bool remove;       // remove it, or else overwrite it with `text`
    std::string text;
    std::set<std::string> gone;
  };
  // The start time needs two sources, the ticks from /proc/PID/stat and the boot time from
  // /proc/stat. It therefore goes missing with either, while the other three names here depend on
  // the first alone.
  const std::set<std::string> statFamilies = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_start_time_seconds"};
  const std::set<std::string> limitFamilies = {"process_max_fds",
                                               "process_virtual_memory_max_bytes"};
  const std::set<std::string> netFamilies = {"process_network_receive_bytes_total",
                                             "process_network_transmit_bytes_total"};
  // The row with "intr x" has a good btime before it and still loses the start time, as the whole
  // file counts as unreadable. In the last row the proc root itself remains, so the collector is
  // active and yet has nothing to publish.
  const std::vector<DamageCase> cases = {
      {"unreadable /proc/stat", "stat", true, "", {"process_start_time_seconds"}},
      {"/proc/stat without btime", "stat", false, "ctxt 5\n", {"process_start_time_seconds"}},
      {"/proc/stat with a bad interpreted line",
       "stat",
       false,
       "btime 1700000000\nintr x\n",
       {"process_start_time_seconds"}},
      {"missing /proc/PID/stat", "4242/stat", true, "", statFamilies},
      {"garbled /proc/PID/stat", "4242/stat", false, "4242 (x) S 1 2\n", statFamilies},
      {"missing fd directory", "4242/fd", true, "", {"process_open_fds"}},
      {"missing limits", "4242/limits", true, "", limitFamilies},
      {"garbled limits", "4242/limits", false, "Limit\nMax open files 1 2\n", limitFamilies},
      {"missing netstat", "4242/net/netstat", true, "", netFamilies},
      {"garbled netstat", "4242/net/netstat", false, "IpExt: InOctets\n", netFamilies},
      {"missing PID directory", "4242", true, "", kAllFamilies},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row, so that damage does not add up from one to the next.
    FixtureCopy tree;
    // remove_all takes both files and directories, as the rows need. It does not complain about a
    // path that is not there; a mistyped one would damage nothing, and the name comparison would
    // then fail.
    if (c.remove)
      fs::remove_all(tree.proc() + "/" + c.path);
    else
      tree.write(c.path, c.text);
    Collected sink = collectFrom(ProcessCollector(tree.proc(), kFixturePid));
    // Equality works both ways: the named families must be gone and all others must still be
    // there.
    EXPECT_EQ(sink.names(), without(kAllFamilies, c.gone));
    // A failed source must not reach the sink as an error either; the missing names are the only
    // sign of it.
    EXPECT_TRUE(sink.errors.empty());
  }
}

// Sets a well-formed file without the section apart from a garbled one: the first publishes 0, the
// second leaves both families out. at() throws on a missing family, so these lines check presence
// as well as value.
TEST(ProcessCollector, NetstatWithoutIpExtPublishesZero) {
  FixtureCopy tree;
  tree.write("4242/net/netstat", "TcpExt: SyncookiesSent\nTcpExt: 3\n");
  Collected sink = collectFrom(ProcessCollector(tree.proc(), kFixturePid));
  EXPECT_EQ(sink.metrics.at("process_network_receive_bytes_total").value, 0);
  EXPECT_EQ(sink.metrics.at("process_network_transmit_bytes_total").value, 0);
}

// Only the first MiB of /proc/stat is read: a btime line beyond it is not seen.
TEST(ProcessCollector, ReadsOnlyFirstMiBOfProcStat) {
  FixtureCopy tree;
  // Grows from 4 bytes by 2 until it is exactly kProcReadLimit, 1048576 bytes, long.
  std::string intr = "intr";
  while (intr.size() < kProcReadLimit) intr += " 0";
  // The line fills the limit, so btime starts beyond it. The part that is read is still a valid
  // intr line, which leaves the missing btime as the only reason for the failure.
  tree.write("stat", intr + "\nbtime 1700000000\n");
  Collected sink = collectFrom(ProcessCollector(tree.proc(), kFixturePid));
  EXPECT_EQ(sink.names(), without(kAllFamilies, {"process_start_time_seconds"}));

  // The counterpart with btime in front. At 17 + 1048476 + 1 = 1048494 bytes the file stays below
  // the limit, which shows that an intr line of this size does no harm by itself.
  tree.write("stat", "btime 1700000000\n" + intr.substr(0, kProcReadLimit - 100) + "\n");
  sink = collectFrom(ProcessCollector(tree.proc(), kFixturePid));
  EXPECT_EQ(sink.names(), kAllFamilies);
}

// Without a proc directory when built, the collector stays empty, even once one appears.
TEST(ProcessCollector, NoProcDirectoryMeansNoFamiliesEver) {
  FixtureCopy tree;
  // A sibling of the tree and not a path inside it, so the recursive copy below does not copy into
  // its own source.
  const std::string missing = tree.proc() + "-later";
  // A path that exists but is a regular file must count as no proc file system, just like a
  // missing one.
  const std::string regularFile = tree.proc() + "/4242/limits";
  for (const std::string& root : {missing, regularFile}) {
    SCOPED_TRACE(root);
    ProcessCollector c(root, kFixturePid);
    std::vector<prom::DescPtr> descs;
    c.describe(descs);
    EXPECT_TRUE(descs.empty());
    EXPECT_TRUE(collectFrom(c).names().empty());
  }
  // Built before the copy and asked after it. The new collector on the same path then finds every
  // family, which shows that the tree is complete and that only the moment of construction keeps
  // `early` empty.
  ProcessCollector early(missing, kFixturePid);
  fs::copy(tree.proc(), missing, fs::copy_options::recursive);
  EXPECT_TRUE(collectFrom(early).names().empty());
  EXPECT_EQ(collectFrom(ProcessCollector(missing, kFixturePid)).names(), kAllFamilies);
  fs::remove_all(missing);
}

// A registry takes the empty collector, and gathering it is not an error.
TEST(ProcessCollector, EmptyCollectorRegistersAndGathers) {
  prom::Registry registry;
  EXPECT_TRUE(
      registry
          .registerCollector(std::make_shared<ProcessCollector>("/nonexistent/proc", kFixturePid))
          .ok());
  prom::GatherResult got = registry.gather();
  EXPECT_TRUE(got.errors.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means that the name begins
  // with "process_". Families of other names are not objected to.
  for (const auto& f : got.families) EXPECT_NE(f.name.rfind("process_", 0), 0u) << f.name;
}

// The collector's default settings describe the test process itself.
TEST(ProcessCollector, RealProcOfThisProcess) {
  // User and system time of the whole process, as getrusage counts them (microseconds).
  auto cpuSeconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
  };
  // At least 0.05 s must be used, so the lower bound checked below is at least 0.03 and a
  // collector that published 0 would fail it.
  while (cpuSeconds() < 0.05) {  // some time to see: the asking itself takes it
  }
  // The two readings bracket the collection: CPU time only grows, so the published value must lie
  // between them, apart from tick rounding.
  const double cpuBefore = cpuSeconds();
  Collected sink = collectFrom(ProcessCollector());
  const double cpuAfter = cpuSeconds();
  ASSERT_EQ(sink.names(), kAllFamilies);
  auto v = [&](const char* name) { return sink.metrics.at(name).value; };

  struct rlimit files {
  }, space{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &space), 0);
  // Holds for an unlimited setting too, since RLIM_INFINITY on 64-bit Linux is the same 2^64-1
  // that "unlimited" parses to.
  EXPECT_EQ(v("process_max_fds"), static_cast<double>(files.rlim_cur));
  EXPECT_EQ(v("process_virtual_memory_max_bytes"), static_cast<double>(space.rlim_cur));

  // The stat file counts user and system time in whole clock ticks (1/100 s) each.
  EXPECT_GE(v("process_cpu_seconds_total"), cpuBefore - 0.02);
  // Ticks are rounded down, so the upper side needs room only for floating-point error.
  EXPECT_LE(v("process_cpu_seconds_total"), cpuAfter + 1e-9);
  EXPECT_GT(v("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(v("process_virtual_memory_bytes"), v("process_resident_memory_bytes"));
  EXPECT_GE(v("process_open_fds"), 3);
  EXPECT_LT(v("process_open_fds"), 1000);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time is in whole seconds, so the computed start can be a little off; two seconds
  // cover that. The lower bound assumes that the test process is less than an hour old.
  EXPECT_LE(v("process_start_time_seconds"), now + 2);
  EXPECT_GT(v("process_start_time_seconds"), now - 3600);
}

// Opening descriptors shows in the next collection, on the kernel's proc too.
TEST(ProcessCollector, OpenFdsFollowsDescriptors) {
  ProcessCollector c;
  // Both readings are taken the same way, so a descriptor that a collection itself holds while
  // counting is in both and cancels out.
  const double before = collectFrom(c).metrics.at("process_open_fds").value;
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const double during = collectFrom(c).metrics.at("process_open_fds").value;
  for (int fd : fds) ::close(fd);
  // Exact, so nothing else in the process may open or close descriptors between the two
  // collections.
  EXPECT_EQ(during, before + 10);
}

// Bytes this process sends itself over loopback show in both network counters (its
// network namespace's, so other traffic there only adds).
TEST(ProcessCollector, NetworkCountersFollowLoopbackTraffic) {
  const Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const Fd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(rx && tx);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof to;
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&to), len), 0);
  // The port was left 0 for bind, which makes the kernel pick a free one. This call writes that
  // port back into `to`, which then serves as the destination of sendto.
  ASSERT_EQ(::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&to), &len), 0);

  ProcessCollector c;
  const auto before = collectFrom(c).metrics;
  constexpr int kDatagrams = 100;
  const std::string payload(1000, 'x');
  // Larger than a datagram, so that recv reports the true size of what arrived.
  char buf[2000];
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(::sendto(tx.get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), len),
              static_cast<ssize_t>(payload.size()));
    // Receiving after each send keeps the socket's queue from filling up, which would drop
    // datagrams. As recv blocks, each one has also arrived before the next collection.
    ASSERT_EQ(::recv(rx.get(), buf, sizeof buf, 0), static_cast<ssize_t>(payload.size()));
  }
  const auto after = collectFrom(c).metrics;
  for (const char* name :
       {"process_network_receive_bytes_total", "process_network_transmit_bytes_total"}) {
    // At least 100 * 1000 = 100000 bytes of payload. The IP counters also include packet headers,
    // so the true growth is larger and no exact value is expected.
    EXPECT_GE(after.at(name).value - before.at(name).value, kDatagrams * payload.size()) << name;
  }
}

}  // namespace
}  // namespace vux
