#include "background.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "log/log.h"
#include "nft.h"
#include "text/errno.h"
#include "text/fd.h"

namespace vux::transit {

namespace {

using Clock = std::chrono::steady_clock;

// The background run's bounds: each nft call and its whole life, so a hung nft leaves at
// most one such run, for a minute.
constexpr std::chrono::milliseconds kBackgroundNftTimeout{std::chrono::seconds(10)};
constexpr std::chrono::milliseconds kBackgroundLife{std::chrono::seconds(60)};
// Records applied per listing.
constexpr size_t kMaxBatch = 4096;

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds most) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), most);
}

// A line of a run that applies records: in a background run standard error is the run
// directory's log, which stays capped while the run writes it.
void logLine(const Spool& spool, const std::string& line) {
  spool.capLog();
  log::line(line);
}

// Removes applied records; one that cannot be removed (a directory in a record's place)
// is given up on, or every pass would read it again.
void removeRecords(Spool& spool, const std::vector<std::string>& names, const std::string& who) {
  for (const auto& [name, why] : spool.remove(names)) {
    logLine(spool,
            fmt::format("{}cannot remove record {}/{}: {}; left it, not read again by this run",
                        who, spool.dir(), name, why));
  }
}

// Applies recorded changes, a batch per listing, while the caller holds the lock.
Drained drain(const Settings& s, Spool& spool, Clock::time_point deadline,
              std::chrono::milliseconds nftTimeout, const std::string& who) {
  for (;;) {
    const std::vector<std::string> names = spool.pending(kMaxBatch);
    if (names.empty()) return Drained::kDone;
    if (Clock::now() >= deadline) return Drained::kOutOfTime;
    std::vector<Intent> intents;
    for (const auto& n : names) {
      auto text = spool.read(n);
      auto intent = text ? parseIntent(*text) : fail(text.error());
      if (!intent) {
        logLine(spool, fmt::format("{}dropped record {}: {}", who, n, intent.error()));
        continue;
      }
      intents.push_back(std::move(intent).value());
    }
    MergedIntents merged = mergeIntents(intents);
    if (!merged.scope.empty() || !merged.stops.empty()) {
      auto chain = listChain(s, until(deadline, nftTimeout), who);
      if (!chain.listed()) {
        return chain.status == ListedChain::Status::kTimedOut ? Drained::kOutOfTime
                                                              : Drained::kFailed;
      }
      settleStops(merged, chain.rules, s.uplinks);
      for (const auto& n : merged.notes) logLine(spool, who + n);
      auto plan = planSync(merged.wanted, chain.rules, chain.exists, s, merged.scope);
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
            log::printf("{}dropped {} recorded changes; the next sync puts the rules right", who,
                        names.size());
            return Drained::kFailed;
        }
      }
      for (const auto& c : plan.changes) logLine(spool, who + c);
    }
    removeRecords(spool, names, who);
  }
}

}  // namespace

// Drains under the lock, and again whenever records arrived while it was being released
// (their writers found it taken and left them to this run).
Drained drainAll(const Settings& s, Spool& spool, Clock::time_point deadline,
                 std::chrono::milliseconds nftTimeout, const std::string& who) {
  for (;;) {
    Drained d = drain(s, spool, deadline, nftTimeout, who);
    if (d == Drained::kOutOfTime) return d;  // still locked: the caller decides
    spool.unlock();
    if (d == Drained::kFailed || spool.pending(1).empty() || !spool.tryLock()) return d;
  }
}

Result<pid_t> applyInBackground(const Settings& s, Spool& spool) {
  // The child starts its work once this process has ended (the pipe's write end closes
  // with it) and at a lower priority: libvirt waits for the hook, not for the rules.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail("pipe: " + text::errnoText(errno));
  }
  Fd reader(ends[0]), writer(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork: " + text::errnoText(errno));
  if (pid > 0) {
    (void)writer.release();  // closes when this process exits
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
  writer.reset();
  pollfd p{reader.get(), POLLIN, 0};
  while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
  }
  reader.reset();
  ::setsid();
  (void)!::nice(5);
  Drained d = drainAll(s, spool, Clock::now() + kBackgroundLife, kBackgroundNftTimeout, "");
  spool.noteFailure(d == Drained::kDone        ? ""
                    : d == Drained::kOutOfTime ? "nft did not answer in time"
                                               : "nft failed");
  ::_exit(0);
}

}  // namespace vux::transit
