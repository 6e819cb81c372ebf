// vux-transit-rules: keeps the transit accounting rules in step with the running VMs.
// Options first, the command last:
//   vux-transit-rules -uplink uplink0 sync
//   vux-transit-rules check
//   vux-transit-rules -uplink uplink0 hook DOMAIN OPERATION SUBOPERATION EXTRA  (libvirt)
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "domain_xml.h"
#include "exec/exec.h"
#include "flags/flags.h"
#include "inventory/discovery.h"
#include "inventory/inventory.h"
#include "log/log.h"
#include "rules.h"
#include "settings_file.h"
#include "spool.h"
#include "text/errno.h"
#include "text/file.h"
#include "text/text.h"
#include "text/utf8.h"
#include "textfile.h"
#include "uncounted.h"

namespace {

using namespace std::chrono_literals;
namespace tr = vux::transit;

using Clock = std::chrono::steady_clock;

constexpr auto kNftTimeout = 60s;
// A hook holds up the domain's start (libvirt waits for it): it reads the XML, records
// the change and leaves the rest to a background run, never waited for.
// The domain XML arrives at once from libvirt; a silent standard input is not waited on.
constexpr auto kHookStdinWait = 3000ms;
// libvirt's domain XML is a few KiB; more than this is not a domain XML.
constexpr size_t kMaxXml = 4 << 20;
// The background run that applies the hooks' records: each nft call and its whole life
// bounded, so a hung nft leaves at most one such run, for a minute.
constexpr auto kBackgroundNftTimeout = 10s;
constexpr auto kBackgroundLife = 60s;
// sync waits this long for the lock (a hook's run or a background run holding it).
constexpr auto kSyncLockWait = 60s;
// Records applied per listing.
constexpr size_t kMaxBatch = 4096;
// sync's status when no -uplink is given (the package's settings file as shipped).
constexpr int kNotConfigured = 3;
constexpr const char* kSettingsFile = "/etc/default/vux-transit-rules";
constexpr const char* kVersion = VUX_VERSION;
constexpr const char* kDefaultRunDir = "/run/vux-transit-rules";

void writeOut(const std::string& s) { vux::text::writeAll(STDOUT_FILENO, s); }

// The settings file sync and check read: -settings, else the one the hook and the timer
// read, unless the environment names another (tests; a host laid out differently). Empty:
// none.
std::string settingsPath(vux::flags::Outcome& parsed) {
  const char* env = std::getenv("VUX_TRANSIT_RULES_SETTINGS");
  if (parsed.given["settings"].empty() && env != nullptr) return env;
  return parsed.values["settings"];
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes a command's outcome for node_exporter when -textfile-dir is given; a failure is
// said and changes nothing else (the rules are what matters).
void publish(const std::string& dir, std::string_view name, const std::string& text) {
  if (dir.empty()) return;
  if (auto w = tr::writeTextfile(dir, name, text); !w) {
    vux::log::printf("textfile not written: {}", w.error());
  }
}

void say(const std::string& line) { writeOut(line + "\n"); }

// The first line of a child's standard error, for messages.
std::string firstLine(std::string_view err) {
  auto lines = vux::text::splitLines(err);
  for (auto l : lines) {
    if (!vux::text::trimSpace(l).empty()) return std::string(vux::text::trimSpace(l));
  }
  return "";
}

std::string withDetail(const std::string& error, std::string_view err) {
  std::string detail = firstLine(err);
  return detail.empty() ? error : error + ": " + detail;
}

// The taps of the running domains, by the exporter's rules, but with all interface tables
// asked for in as few virsh runs as the argument size allows.
// A failure has been logged already; its text is the line's.
struct Discovery {
  std::vector<tr::DomainTap> taps;
  size_t vms = 0;
  bool partial = false;                     // some domain's interfaces could not be read
  std::vector<std::string> unread;          // the names of those domains
  std::vector<tr::UncountedNic> uncounted;  // interfaces the exporter does not count
};
vux::Result<Discovery> discoverTaps() {
  Discovery d;
  auto list = vux::exec::run("virsh", {"list", "--uuid", "--name"}, vux::kVirshTimeout);
  if (list.error) {
    const std::string line = "virsh list failed: " + withDetail(*list.error, list.err);
    vux::log::line(line);
    return vux::fail(line);
  }
  std::vector<vux::Domain> domains = vux::parseDomainList(list.out);
  d.vms = domains.size();
  // libvirt never lists a domain twice: a UUID seen twice comes from a name that holds a
  // line feed and that UUID, and which name is the domain's cannot be told. Neither is
  // taken, so no tap is billed to the wrong name; the domain is unread.
  std::map<std::string, std::vector<std::string>> named;
  for (const auto& domain : domains) named[domain.uuid].push_back(domain.name);
  std::erase_if(domains, [&](const vux::Domain& domain) {
    const auto& names = named[domain.uuid];
    if (names.size() < 2) return false;
    if (names.front() == domain.name) {
      std::string quoted;
      for (const auto& n : names) quoted += (quoted.empty() ? "" : ", ") + vux::text::goQuote(n);
      vux::log::printf("virsh lists domain UUID {} {} times, as {}: taken for none of them",
                       domain.uuid, names.size(), quoted);
    }
    d.unread.push_back(domain.name);
    return true;
  });
  d.partial = !d.unread.empty();
  // Asked for by UUID, as the daemon does: a name may be read as an id or trimmed.
  std::vector<std::string> uuids;
  for (const auto& domain : domains) uuids.push_back(domain.uuid);
  std::random_device rd;
  // Table rows begin with a blank, so no row passes for a marker line; the random part
  // keeps it so for any future layout.
  const std::string marker = fmt::format("@vux{:08x}", rd());
  std::vector<std::optional<std::string>> outs(domains.size());
  std::string errors;
  // The batches are virsh runs of their own, each of which starts by connecting (with
  // the test driver: by reading the whole node file); run side by side, thousands of
  // domains take about one run's time instead of one run per batch.
  const std::vector<std::string> batches = tr::interfaceBatches(uuids, marker);
  std::vector<vux::exec::Outcome> runs(batches.size());
  {
    std::vector<std::thread> workers;
    for (size_t b = 1; b < batches.size(); ++b) {
      workers.emplace_back(
          [&, b] { runs[b] = vux::exec::run("virsh", {batches[b]}, vux::kVirshTimeout); });
    }
    if (!batches.empty()) runs[0] = vux::exec::run("virsh", {batches[0]}, vux::kVirshTimeout);
    for (auto& w : workers) w.join();
  }
  for (auto& run : runs) {
    // virsh's status is that of its last command; a domain that failed shows as a section
    // without a table. Only a run that did not end by itself fails them all.
    if (run.error && !run.exited()) {
      const std::string line = "virsh domiflist failed: " + withDetail(*run.error, run.err);
      vux::log::line(line);
      return vux::fail(line);
    }
    auto o = tr::cutSections(run.out, marker, domains.size());
    for (size_t i = 0; i < domains.size(); ++i) {
      if (o[i]) outs[i] = std::move(o[i]);
    }
    errors += run.err;
  }
  bool failed = false;
  for (size_t i = 0; i < domains.size(); ++i) {
    if (!outs[i] || vux::text::trimSpace(*outs[i]).empty()) {
      // Usually a domain that stopped after the listing; virsh's words follow below.
      vux::log::printf("virsh domiflist {} failed", vux::text::goQuote(domains[i].name));
      d.unread.push_back(domains[i].name);
      failed = true;
      continue;
    }
    for (vux::InterfaceRow& row : vux::parseInterfaceRows(*outs[i])) {
      d.taps.push_back({domains[i].name, std::move(row.tap), std::move(row.mac)});
    }
    for (std::string& name : tr::uncountedInterfaces(*outs[i])) {
      d.uncounted.push_back({domains[i].name, std::move(name)});
    }
  }
  d.partial = d.partial || failed;
  if (failed) {
    for (auto line : vux::text::splitLines(errors)) {
      if (!vux::text::trimSpace(line).empty()) vux::log::printf("virsh: {}", line);
    }
  }
  return d;
}

// The chain's rules, or how listing them failed (logged already).
struct ListedChain {
  enum class Status { kListed, kFailed, kTimedOut };
  Status status = Status::kFailed;
  std::vector<tr::ChainRule> rules;
  bool exists = false;
  bool listed() const { return status == Status::kListed; }
};
ListedChain listChain(const tr::Settings& s, std::chrono::milliseconds timeout,
                      const std::string& who = "") {
  ListedChain c;
  // The same bound as the exporter's own listing: a runaway listing is cut, not held.
  auto run = vux::exec::run("nft", {"-j", "list", "chain", "bridge", s.table, s.chain}, timeout,
                            vux::kNftMaxOutput);
  if (run.error) {
    // nft's own wording for a table or chain that is not there.
    if (run.exited() && run.err.find("No such file or directory") != std::string::npos) {
      c.status = ListedChain::Status::kListed;
      return c;
    }
    if (run.ending == vux::exec::Ending::kTimedOut) c.status = ListedChain::Status::kTimedOut;
    vux::log::printf("{}nft list chain bridge {} {} failed: {}", who, s.table, s.chain,
                     withDetail(*run.error, run.err));
    return c;
  }
  auto listing = tr::decodeChain(run.out);
  if (!listing) {
    vux::log::printf("{}cannot read the nft listing: {}", who, listing.error());
    return c;
  }
  c.rules = std::move(listing).value();
  c.exists = true;
  c.status = ListedChain::Status::kListed;
  return c;
}

// The taps and the chain at once: the two do not depend on each other, and at thousands
// of taps each takes seconds (virsh starting twice, nft printing megabytes).
std::pair<vux::Result<Discovery>, ListedChain> discoverAndList(const tr::Settings& s) {
  ListedChain chain;
  std::thread lister([&] {
    try {
      chain = listChain(s, kNftTimeout);
    } catch (const std::exception& e) {
      vux::log::printf("nft list chain bridge {} {} failed: {}", s.table, s.chain, e.what());
    }
  });
  vux::Result<Discovery> d = discoverTaps();
  lister.join();
  return {std::move(d), std::move(chain)};
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Writes `s` as its length and its bytes.
void putField(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

bool takeField(std::string_view& in, std::string* s) {
  uint64_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  s->assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Runs `nft -f -` in a child of its own that shares the lock: a run killed while nft works
// (the orphaned nft still commits) keeps the lock held until nft has ended, so the next
// run cannot list the chain before that commit and add the same rules again. The child
// is in a process group of its own, so a signal to this run's group spares it too; it
// ends when nft does, within `timeout`.
vux::exec::Outcome runNftHoldingLock(const std::string& script, std::chrono::milliseconds timeout) {
  auto direct = [&] {
    return vux::exec::runWithInput("nft", {"-f", "-"}, script, timeout, vux::kNftMaxOutput);
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return direct();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return direct();
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    vux::exec::Outcome run = direct();
    std::string out;
    putField(out, std::to_string(static_cast<int>(run.ending)));
    putField(out, run.error ? "1" + *run.error : "0");
    putField(out, run.err);
    (void)vux::text::writeAll(report[1], out);
    ::_exit(0);
  }
  ::close(report[1]);
  vux::text::FileRead got = vux::text::readUpTo(report[0], 2 * vux::kNftMaxOutput);
  ::close(report[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  vux::exec::Outcome run;
  std::string_view in = got.content;
  std::string ending, error;
  if (!takeField(in, &ending) || !takeField(in, &error) || !takeField(in, &run.err) ||
      error.empty()) {
    run.ending = vux::exec::Ending::kSignaled;
    run.error = "the process running nft ended without a word";
    return run;
  }
  run.ending = static_cast<vux::exec::Ending>(vux::text::parseDecimal<int>(ending).value_or(0));
  if (error[0] == '1') run.error = error.substr(1);
  return run;
}

// Applies the plan's script as one transaction. Not kApplied (and said so) when nft
// refused it or ran out of time; nothing is then applied.
enum class Applied { kApplied, kRefused, kTimedOut };
Applied apply(const tr::SyncPlan& plan, std::chrono::milliseconds timeout, const std::string& who) {
  auto run = runNftHoldingLock(joinLines(plan.script), timeout);
  if (!run.error) return Applied::kApplied;
  std::string detail;
  for (auto l : vux::text::splitLines(run.err)) {
    auto t = vux::text::trimSpace(l);
    if (t.starts_with("Error:") || t.starts_with("netlink: Error:")) {
      detail = std::string(t);
      break;
    }
  }
  if (detail.empty()) detail = firstLine(run.err);
  vux::log::printf("{}nft -f failed, nothing was applied ({} additions, {} deletions): {}{}", who,
                   plan.added, plan.deleted, *run.error, detail.empty() ? "" : ": " + detail);
  if (run.err.find("Message too long") != std::string::npos) {
    vux::log::printf(
        "{}the kernel refused the transaction as too large; inside an unprivileged user "
        "namespace its limit is a few hundred rules",
        who);
  }
  return run.ending == vux::exec::Ending::kTimedOut ? Applied::kTimedOut : Applied::kRefused;
}

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds most) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), most);
}

// A line of a run that applies records: in a background run standard error is the run
// directory's log, which stays capped while the run writes it.
void logLine(const tr::Spool& spool, const std::string& line) {
  spool.capLog();
  vux::log::line(line);
}

// Removes applied records; one that cannot be removed (a directory in a record's place)
// is given up on, or every pass would read it again.
void removeRecords(tr::Spool& spool, const std::vector<std::string>& names,
                   const std::string& who) {
  for (const auto& [name, why] : spool.remove(names)) {
    logLine(spool,
            fmt::format("{}cannot remove record {}/{}: {}; left it, not read again by this run",
                        who, spool.dir(), name, why));
  }
}

// Applies recorded changes, a batch per listing, while the caller holds the lock.
enum class Drained { kDone, kFailed, kOutOfTime };
Drained drain(const tr::Settings& s, tr::Spool& spool, Clock::time_point deadline,
              std::chrono::milliseconds nftTimeout, const std::string& who) {
  for (;;) {
    const std::vector<std::string> names = spool.pending(kMaxBatch);
    if (names.empty()) return Drained::kDone;
    if (Clock::now() >= deadline) return Drained::kOutOfTime;
    std::vector<tr::Intent> intents;
    for (const auto& n : names) {
      auto text = spool.read(n);
      auto intent = text ? tr::parseIntent(*text) : vux::fail(text.error());
      if (!intent) {
        logLine(spool, fmt::format("{}dropped record {}: {}", who, n, intent.error()));
        continue;
      }
      intents.push_back(std::move(intent).value());
    }
    tr::MergedIntents merged = tr::mergeIntents(intents);
    if (!merged.scope.empty() || !merged.stops.empty()) {
      auto chain = listChain(s, until(deadline, nftTimeout), who);
      if (!chain.listed()) {
        return chain.status == ListedChain::Status::kTimedOut ? Drained::kOutOfTime
                                                              : Drained::kFailed;
      }
      tr::settleStops(merged, chain.rules, s.uplinks);
      for (const auto& n : merged.notes) logLine(spool, who + n);
      auto plan = tr::planSync(merged.wanted, chain.rules, chain.exists, s, merged.scope);
      for (const auto& n : plan.notes) logLine(spool, who + n);
      if (!plan.script.empty()) {
        switch (apply(plan, until(deadline, nftTimeout), who)) {
          case Applied::kApplied:
            break;
          case Applied::kTimedOut:
            return Drained::kOutOfTime;
          case Applied::kRefused:
            // Kept, the same batch would be refused again by every later run.
            removeRecords(spool, names, who);
            vux::log::printf("{}dropped {} recorded changes; the next sync puts the rules right",
                             who, names.size());
            return Drained::kFailed;
        }
      }
      for (const auto& c : plan.changes) logLine(spool, who + c);
    }
    removeRecords(spool, names, who);
  }
}

// Drains under the lock, and again whenever records arrived while it was being released
// (their writers found it taken and left them to this run).
Drained drainAll(const tr::Settings& s, tr::Spool& spool, Clock::time_point deadline,
                 std::chrono::milliseconds nftTimeout, const std::string& who) {
  for (;;) {
    Drained d = drain(s, spool, deadline, nftTimeout, who);
    if (d == Drained::kOutOfTime) return d;  // still locked: the caller decides
    spool.unlock();
    if (d == Drained::kFailed || spool.pending(1).empty() || !spool.tryLock()) return d;
  }
}

// Hands the lock and the records to a detached child and returns at once: listing a
// chain of thousands of rules takes longer than a hook may hold up a domain's start. The
// child holds none of libvirt's pipes (libvirt waits until they are closed); it writes
// its lines to the run directory's log, and leaves a note there when it failed.
vux::Result<pid_t> applyInBackground(const tr::Settings& s, tr::Spool& spool) {
  // The child starts its work once this process has ended (the pipe's write end closes
  // with it) and at a lower priority: libvirt waits for the hook, not for the rules.
  int parentGone[2];
  if (::pipe2(parentGone, O_CLOEXEC) != 0) {
    return vux::fail("pipe: " + vux::text::errnoText(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(parentGone[0]);
    ::close(parentGone[1]);
    return vux::fail("fork: " + vux::text::errnoText(e));
  }
  if (pid > 0) {
    ::close(parentGone[0]);  // the write end closes when this process exits
    spool.handOver();
    return pid;
  }
  // Off libvirt's pipes first, before anything that could wait: libvirt waits until every
  // holder of them has closed them. The log was opened by the hook, without waiting and as
  // a regular file only.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  ::dup2(spool.logFd() >= 0 ? spool.logFd() : null, STDERR_FILENO);
  ::close(parentGone[1]);
  pollfd p{parentGone[0], POLLIN, 0};
  while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
  }
  ::close(parentGone[0]);
  ::setsid();
  (void)!::nice(5);
  Drained d = drainAll(s, spool, Clock::now() + kBackgroundLife, kBackgroundNftTimeout, "");
  spool.noteFailure(d == Drained::kDone        ? ""
                    : d == Drained::kOutOfTime ? "nft did not answer in time"
                                               : "nft failed");
  ::_exit(0);
}

int cmdSync(const tr::Settings& s, const std::string& runDir, bool dryRun, tr::SyncReport& report) {
  // One writer at a time: hooks record their changes and this run applies them after
  // its own, so both never plan from the same listing.
  tr::Spool spool(runDir);
  if (!dryRun) {
    if (auto opened = spool.open(); !opened) {
      vux::log::printf("cannot use {}: {}", runDir, opened.error());
      return 1;
    }
    if (!spool.lockWithin(kSyncLockWait)) {
      vux::log::printf("{}/lock is held by another run for over {} s; nothing done", runDir,
                       std::chrono::duration_cast<std::chrono::seconds>(kSyncLockWait).count());
      return 1;
    }
  }
  auto [d, chain] = discoverAndList(s);
  if (!d || !chain.listed()) return 1;
  report.taps = d->taps.size();
  report.vms = d->vms;
  report.uncounted = d->uncounted;
  for (const auto& nic : d->uncounted) vux::log::line(tr::uncountedLine(nic));
  auto plan = tr::planSync(d->taps, chain.rules, chain.exists, s, std::nullopt, d->partial);
  if (d->partial) {
    vux::log::line("some interface tables could not be read: no rule of an unseen tap is deleted");
  }
  for (const auto& n : plan.notes) vux::log::line(n);
  if (dryRun) {
    writeOut(joinLines(plan.script));
    return 0;
  }
  if (!plan.script.empty() && apply(plan, kNftTimeout, "") != Applied::kApplied) return 1;
  for (const auto& c : plan.changes) say(c);
  report.succeeded = true;
  report.added = plan.added;
  report.deleted = plan.deleted;
  report.kept = plan.kept;
  say(fmt::format("{}: {} added, {} deleted, {} kept ({} taps of {} VMs)",
                  plan.script.empty() ? "no change" : "applied", plan.added, plan.deleted,
                  plan.kept, d->taps.size(), d->vms));
  // Changes the hooks recorded meanwhile come after what this run saw.
  if (drainAll(s, spool, Clock::now() + kNftTimeout, kNftTimeout, "recorded change: ") ==
      Drained::kDone) {
    spool.noteFailure("");
  }
  if (d->partial) {
    // The rest is applied, but these VMs may lack rules: the timer must not call it done.
    std::string names;
    for (const auto& n : d->unread) names += (names.empty() ? "" : ", ") + vux::text::goQuote(n);
    vux::log::printf("sync incomplete: the interfaces of {} VM{} could not be read: {}",
                     d->unread.size(), d->unread.size() == 1 ? "" : "s", names);
    return 1;
  }
  return 0;
}

int cmdCheck(const tr::Settings& s, bool json, tr::CheckReport& report) {
  auto [d, chain] = discoverAndList(s);
  if (!d || !chain.listed()) return 2;
  auto findings = tr::checkChain(d->taps, chain.rules, s.uplinks);
  // Said first: it is why every rule is missing.
  if (!chain.exists) findings.insert(findings.begin(), tr::noChainFinding(s));
  for (auto& f : tr::uncountedFindings(d->uncounted)) findings.push_back(std::move(f));
  report.looked = true;
  report.taps = d->taps.size();
  report.rules = chain.rules.size();
  report.uncounted = d->uncounted;
  for (const auto& f : findings) ++report.findings[f.kind];
  if (json) {
    say(tr::checkJson(findings, d->taps.size(), chain.rules.size()));
  } else {
    for (const auto& f : findings) say(f.message);
    say(tr::checkSummary(findings, d->taps.size(), chain.rules.size()));
  }
  return findings.empty() ? 0 : 1;
}

// Standard input up to `max` bytes and until `deadline`: libvirt writes the XML at once
// and closes the pipe, so a silent or endless input is not a domain XML.
enum class Input { kWhole, kTooBig, kTooSlow };
Input readStdin(std::string* in, size_t max, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Input::kTooSlow;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Input::kTooSlow;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Input::kWhole;
    if (in->size() + static_cast<size_t>(n) > max) return Input::kTooBig;
    in->append(buf, static_cast<size_t>(n));
  }
}

// libvirt's qemu hook: DOMAIN OPERATION SUBOPERATION EXTRA, the live XML on stdin.
// Whatever happens it ends with status 0 within its budget: libvirt stops a starting
// domain, or kills every running one on reconnect, when a hook fails. Every outcome but
// silent success is one line on standard error, which libvirt logs.
void cmdHook(const tr::Settings& s, const std::string& runDir, const std::vector<std::string>& args,
             Clock::time_point started) {
  if (args.size() < 2) {
    vux::log::line("hook: expected the arguments DOMAIN OPERATION [SUBOPERATION EXTRA]");
    return;
  }
  const std::string& domain = args[0];
  const std::string& op = args[1];
  // Only these change which taps exist: rules appear when the domain runs (started, found
  // running by a restarted libvirt, attached) and go when it has stopped. Every other
  // operation returns before anything is read.
  const bool add = op == "started" || op == "reconnect" || op == "attach";
  const bool remove = op == "stopped";
  if (!add && !remove) return;
  const std::string who = fmt::format("hook {} {}: ", vux::text::goQuote(domain), op);
  if (s.uplinks.empty()) {
    vux::log::printf(
        "{}not configured (no -uplink in VUX_TRANSIT_RULES_OPTS of {}); no rule "
        "touched",
        who, kSettingsFile);
    return;
  }
  // Its lines go to standard error, which libvirt logs (or its init script sends to the
  // null device), and to the run directory's log, beside those of the background runs.
  tr::Spool spool(runDir);
  auto opened = spool.open();
  if (opened) spool.openLog();
  auto say = [&](const std::string& line) {
    vux::log::line(line);
    if (spool.logFd() >= 0) {
      (void)vux::text::writeAll(
          spool.logFd(), vux::log::prefix(static_cast<long long>(::time(nullptr))) + line + "\n");
    }
  };
  auto sayf = [&]<typename... Args>(fmt::format_string<Args...> format, Args&&... a) {
    say(fmt::format(format, std::forward<Args>(a)...));
  };
  std::string xml;
  switch (readStdin(&xml, kMaxXml, started + kHookStdinWait)) {
    case Input::kWhole:
      break;
    case Input::kTooBig:
      sayf("{}the domain XML is larger than {} bytes; no rule touched", who, kMaxXml);
      return;
    case Input::kTooSlow:
      sayf("{}no whole domain XML on standard input within {} ms; no rule touched", who,
           kHookStdinWait.count());
      return;
  }
  auto parsed = tr::parseDomainXml(xml);
  if (!parsed) {
    sayf("{}cannot read the domain XML: {}; no rule touched", who, parsed.error());
    return;
  }
  // The hook cannot rename them; it says so each time such a domain starts.
  if (add) {
    for (const auto& name : parsed->uncounted) {
      vux::log::line(who + tr::uncountedLine({domain, name}));
    }
  }
  tr::Intent intent{add, domain, {}};
  bool anyTap = false;
  for (const auto& t : parsed->taps) {
    anyTap = true;
    if (auto why = tr::checkTapName(t.tap); !why) {
      sayf("{}refused tap {}: {}", who, vux::text::goQuote(t.tap), why.error());
      continue;
    }
    // Only a valid address is recorded; without one the tap still gets its rules, and
    // the run applying them notes that they match no address.
    auto mac = tr::parseMac(t.mac);
    if (!mac && !t.mac.empty()) {
      sayf("{}tap {} has MAC address {}, which {}; its in-rules match the tap alone", who, t.tap,
           vux::text::goQuote(t.mac), mac.error());
    }
    intent.taps.push_back({t.tap, mac ? *mac : ""});
  }
  if (!anyTap) {
    sayf("{}no tap interfaces; nothing to do", who);
    return;
  }
  if (intent.taps.empty()) return;
  auto recorded = opened ? spool.record(intent) : vux::fail(opened.error());
  if (!recorded) {
    sayf("{}cannot record the change in {}: {}; no rule touched", who, runDir, recorded.error());
    return;
  }
  // What a background run cannot tell libvirt itself, the next hook does.
  if (auto nft = vux::exec::lookPath("nft"); !nft) {
    sayf("{}{}; the change stays recorded in {} for a later run", who, nft.error(), runDir);
    return;
  }
  if (auto failed = spool.lastFailure()) {
    sayf(
        "{}the last run applying recorded changes failed: {} (see {}/log); this "
        "change is recorded and tried again",
        who, *failed, runDir);
  }
  // A holder looks for records again after releasing the lock, so this one is not missed.
  if (!spool.tryLock()) return;
  if (auto pid = applyInBackground(s, spool); !pid) {
    spool.unlock();
    sayf(
        "{}cannot start the run that applies it ({}); the change stays recorded in "
        "{} for a later run",
        who, pid.error(), runDir);
  }
}

int run(int argc, char** argv) {
  const Clock::time_point started = Clock::now();
  // A hook's every failure, the command line's too, ends with status 0 (see cmdHook).
  bool hookMode = false;
  for (int i = 1; i < argc; ++i) hookMode = hookMode || std::string_view(argv[i]) == "hook";
  const std::vector<vux::flags::Option> options = {
      {"uplink", "",
       "Bridge port through which internet transit passes (repeatable; needed by sync and hook)"},
      {"table", "vux_accounting", "nftables table of the bridge family holding the rules"},
      {"chain", "forward", "Chain of that table holding the rules"},
      {"dry-run", "false", "sync: print the nft transaction instead of applying it", true},
      {"json", "false", "check: print the findings as one JSON object", true},
      {"run-dir", kDefaultRunDir,
       "Directory of the lock that serialises sync and hooks, and of the hooks' records"},
      {"settings", kSettingsFile,
       "sync, check: settings file whose VUX_TRANSIT_RULES_OPTS supplies the options not given "
       "here (empty: none)"},
      {"textfile-dir", "",
       "sync, check: directory of node_exporter's textfile collector to write the outcome to "
       "(empty: none)"},
      {"version", "false", "Print the version and exit", true},
  };
  auto parsed = vux::flags::parse(options, std::vector<std::string>(argv, argv + argc));
  const std::string commands =
      "Commands (after the options): sync | check | hook DOMAIN OPERATION SUBOPERATION EXTRA\n";
  if (parsed.exitStatus) {
    std::fputs((parsed.message + commands).c_str(), stderr);
    return hookMode ? 0 : *parsed.exitStatus;
  }
  if (parsed.values["version"] == "true") {
    say(std::string("vux-transit-rules ") + kVersion);
    return 0;
  }
  // By hand as the hook and the timer run it (the hook's script reads the file itself).
  const std::string settings = settingsPath(parsed);
  if (!hookMode && !settings.empty()) {
    auto text = tr::readSettingsFile(settings);
    auto merged = text ? tr::mergeSettings(options, tr::settingsWords(*text), settings, parsed)
                       : vux::fail(text.error());
    if (!merged) {
      std::fprintf(stderr, "%s\n", merged.error().c_str());
      return 2;
    }
  }
  auto usageError = [&](const std::string& line) {
    if (hookMode) {
      vux::log::printf("hook: {}; no rule touched", line);
      return 0;
    }
    std::fputs((line + "\n" + vux::flags::usage(argv[0], options) + commands).c_str(), stderr);
    return 2;
  };
  tr::Settings s;
  s.table = parsed.values["table"];
  s.chain = parsed.values["chain"];
  s.uplinks = parsed.given["uplink"];
  for (const std::string* name : {&s.table, &s.chain}) {
    if (auto why = tr::checkName(*name); !why) {
      return usageError(fmt::format("invalid table or chain name {}: {}", vux::text::goQuote(*name),
                                    why.error()));
    }
  }
  for (const auto& u : s.uplinks) {
    if (auto why = tr::checkName(u); !why) {
      return usageError(fmt::format("invalid -uplink {}: {}", vux::text::goQuote(u), why.error()));
    }
  }
  if (parsed.rest.empty()) return usageError("no command given");
  const std::string cmd = parsed.rest[0];
  const std::vector<std::string> args(parsed.rest.begin() + 1, parsed.rest.end());
  const std::string runDir = parsed.values["run-dir"];
  if (cmd == "hook") {
    cmdHook(s, runDir, args, started);
    return 0;
  }
  const std::string textfileDir = parsed.values["textfile-dir"];
  const bool dryRun = parsed.values["dry-run"] == "true";
  if (cmd == "sync" && args.empty()) {
    tr::SyncReport report;
    int status = 0;
    if (s.uplinks.empty()) {
      // Its own status, so the timer's service can take "not configured yet" as success.
      vux::log::printf(
          "sync: not configured: needs at least one -uplink, on the command line or in "
          "VUX_TRANSIT_RULES_OPTS of {}; nothing done",
          settings.empty() ? std::string("a settings file (-settings)") : settings);
      report.configured = false;
      status = kNotConfigured;
    } else {
      status = cmdSync(s, runDir, dryRun, report);
    }
    report.endedAt = unixNow();
    if (!dryRun) publish(textfileDir, tr::kSyncTextfile, tr::formatSyncTextfile(report, kVersion));
    return status;
  }
  if (cmd == "check" && args.empty()) {
    tr::CheckReport report;
    const int status = cmdCheck(s, parsed.values["json"] == "true", report);
    report.endedAt = unixNow();
    publish(textfileDir, tr::kCheckTextfile, tr::formatCheckTextfile(report, kVersion));
    return status;
  }
  return usageError("unknown command or extra arguments: " + vux::text::goQuote(cmd));
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
