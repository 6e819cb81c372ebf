#include <fmt/format.h>

#include <chrono>

#include "background.h"
#include "commands.h"
#include "discovery.h"
#include "log/log.h"
#include "nft.h"
#include "output.h"
#include "spool.h"
#include "text/utf8.h"
#include "textfile.h"

namespace vux::transit {

namespace {

using Clock = std::chrono::steady_clock;

// sync waits this long for the lock (a hook's run or a background run holding it).
constexpr auto kSyncLockWait = std::chrono::seconds(60);

int sync(const Settings& s, const std::string& runDir, bool dryRun, SyncReport& report) {
  // One writer at a time: hooks record their changes and this run applies them after
  // its own, so both never plan from the same listing.
  Spool spool(runDir);
  if (!dryRun) {
    if (auto opened = spool.open(); !opened) {
      log::printf("cannot use {}: {}", runDir, opened.error());
      return 1;
    }
    if (!spool.lockWithin(kSyncLockWait)) {
      log::printf("{}/lock is held by another run for over {} s; nothing done", runDir,
                  std::chrono::duration_cast<std::chrono::seconds>(kSyncLockWait).count());
      return 1;
    }
  }
  auto [d, chain] = discoverAndList(s);
  if (!d || !chain.listed()) return 1;
  report.taps = d->taps.size();
  report.vms = d->vms;
  report.uncounted = d->uncounted;
  for (const auto& nic : d->uncounted) log::line(uncountedLine(nic));
  auto plan = planSync(d->taps, chain.rules, chain.exists, s, std::nullopt, d->partial);
  if (d->partial) {
    log::line("some interface tables could not be read: no rule of an unseen tap is deleted");
  }
  for (const auto& n : plan.notes) log::line(n);
  if (dryRun) {
    writeOut(joinLines(plan.script));
    return 0;
  }
  if (!plan.script.empty() && apply(plan, kCommandNftTimeout, "") != Applied::kApplied) return 1;
  for (const auto& c : plan.changes) say(c);
  report.succeeded = true;
  report.added = plan.added;
  report.deleted = plan.deleted;
  report.kept = plan.kept;
  say(fmt::format("{}: {} added, {} deleted, {} kept ({} taps of {} VMs)",
                  plan.script.empty() ? "no change" : "applied", plan.added, plan.deleted,
                  plan.kept, d->taps.size(), d->vms));
  // Changes the hooks recorded meanwhile come after what this run saw.
  if (drainAll(s, spool, Clock::now() + kCommandNftTimeout, kCommandNftTimeout,
               "recorded change: ") == Drained::kDone) {
    spool.noteFailure("");
  }
  if (d->partial) {
    // The rest is applied, but these VMs may lack rules: the timer must not call it done.
    std::string names;
    for (const auto& n : d->unread) names += (names.empty() ? "" : ", ") + text::goQuote(n);
    log::printf("sync incomplete: the interfaces of {} VM{} could not be read: {}",
                d->unread.size(), d->unread.size() == 1 ? "" : "s", names);
    return 1;
  }
  return 0;
}

}  // namespace

int runSync(const Settings& s, const CommandOptions& o, bool dryRun) {
  SyncReport report;
  int status = 0;
  if (s.uplinks.empty()) {
    // Its own status, so the timer's service can take "not configured yet" as success.
    log::printf(
        "sync: not configured: needs at least one -uplink, on the command line or in "
        "VUX_TRANSIT_RULES_OPTS of {}; nothing done",
        o.settingsFile.empty() ? std::string("a settings file (-settings)") : o.settingsFile);
    report.configured = false;
    status = kNotConfigured;
  } else {
    status = sync(s, o.runDir, dryRun, report);
  }
  report.endedAt = unixNow();
  if (!dryRun) publish(o.textfileDir, kSyncTextfile, formatSyncTextfile(report, o.version));
  return status;
}

}  // namespace vux::transit
