#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "background.h"
#include "commands.h"
#include "domain_xml.h"
#include "exec/exec.h"
#include "log/log.h"
#include "settings_file.h"
#include "spool.h"
#include "text/file.h"
#include "text/utf8.h"
#include "uncounted.h"

namespace vux::transit {

namespace {

using Clock = std::chrono::steady_clock;

// A hook holds up the domain's start (libvirt waits for it): it reads the XML, records
// the change and leaves the rest to a background run, never waited for.
// The domain XML arrives at once from libvirt; a silent standard input is not waited on.
constexpr std::chrono::milliseconds kHookStdinWait{3000};
// libvirt's domain XML is a few KiB; more than this is not a domain XML.
constexpr size_t kMaxXml = 4 << 20;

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

}  // namespace

// libvirt's qemu hook: DOMAIN OPERATION SUBOPERATION EXTRA, the live XML on stdin.
// Whatever happens it ends with status 0 within its budget: libvirt stops a starting
// domain, or kills every running one on reconnect, when a hook fails. Every outcome but
// silent success is one line on standard error, which libvirt logs.
void runHook(const Settings& s, const CommandOptions& o, const std::vector<std::string>& args,
             Clock::time_point started) {
  const std::string& runDir = o.runDir;
  if (args.size() < 2) {
    log::line("hook: expected the arguments DOMAIN OPERATION [SUBOPERATION EXTRA]");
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
  const std::string who = fmt::format("hook {} {}: ", text::goQuote(domain), op);
  if (s.uplinks.empty()) {
    log::printf(
        "{}not configured (no -uplink in VUX_TRANSIT_RULES_OPTS of {}); no rule "
        "touched",
        who, kSettingsFile);
    return;
  }
  // Its lines go to standard error, which libvirt logs (or its init script sends to the
  // null device), and to the run directory's log, beside those of the background runs.
  Spool spool(runDir);
  auto opened = spool.open();
  if (opened) spool.openLog();
  auto say = [&](const std::string& line) {
    log::line(line);
    if (spool.logFd() >= 0) {
      (void)text::writeAll(spool.logFd(),
                           log::prefix(static_cast<long long>(::time(nullptr))) + line + "\n");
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
  auto parsed = parseDomainXml(xml);
  if (!parsed) {
    sayf("{}cannot read the domain XML: {}; no rule touched", who, parsed.error());
    return;
  }
  // The hook cannot rename them; it says so each time such a domain starts.
  if (add) {
    for (const auto& name : parsed->uncounted) {
      log::line(who + uncountedLine({domain, name}));
    }
  }
  Intent intent{add, domain, {}};
  bool anyTap = false;
  for (const auto& t : parsed->taps) {
    anyTap = true;
    if (auto why = checkTapName(t.tap); !why) {
      sayf("{}refused tap {}: {}", who, text::goQuote(t.tap), why.error());
      continue;
    }
    // Only a valid address is recorded; without one the tap still gets its rules, and
    // the run applying them notes that they match no address.
    auto mac = parseMac(t.mac);
    if (!mac && !t.mac.empty()) {
      sayf("{}tap {} has MAC address {}, which {}; its in-rules match the tap alone", who, t.tap,
           text::goQuote(t.mac), mac.error());
    }
    intent.taps.push_back({t.tap, mac ? *mac : ""});
  }
  if (!anyTap) {
    sayf("{}no tap interfaces; nothing to do", who);
    return;
  }
  if (intent.taps.empty()) return;
  auto recorded = opened ? spool.record(intent) : fail(opened.error());
  if (!recorded) {
    sayf("{}cannot record the change in {}: {}; no rule touched", who, runDir, recorded.error());
    return;
  }
  // What a background run cannot tell libvirt itself, the next hook does.
  if (auto nft = exec::lookPath("nft"); !nft) {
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

}  // namespace vux::transit
