// vux-transit-rules: keeps the transit accounting rules in step with the running VMs.
// Options first, the command last:
//   vux-transit-rules -uplink uplink0 sync
//   vux-transit-rules check
//   vux-transit-rules -uplink uplink0 hook DOMAIN OPERATION SUBOPERATION EXTRA  (libvirt)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "domain_xml.h"
#include "exec/exec.h"
#include "flags/flags.h"
#include "inventory/discovery.h"
#include "log/log.h"
#include "rules.h"
#include "text/text.h"
#include "text/utf8.h"

namespace {

using namespace std::chrono_literals;
namespace tr = vux::transit;

constexpr auto kVirshTimeout = 30s;
constexpr auto kNftTimeout = 60s;
// A hook holds up the domain's start: it must never wait long.
constexpr auto kHookNftTimeout = 5s;
// libvirt's domain XML is a few KiB; more than this is not a domain XML.
constexpr size_t kMaxXml = 16 << 20;

void writeOut(const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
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
struct Discovery {
  std::vector<tr::DomainTap> taps;
  size_t vms = 0;
  bool ok = false;
  bool partial = false;  // some domain's interfaces could not be read
};
Discovery discoverTaps() {
  Discovery d;
  auto list = vux::exec::run("virsh", {"list", "--uuid", "--name"}, kVirshTimeout);
  if (list.error) {
    vux::log::printf("virsh list failed: {}", withDetail(*list.error, list.err));
    return d;
  }
  const std::vector<vux::Domain> domains = vux::parseDomainList(list.out);
  d.vms = domains.size();
  // Asked for by UUID, as the daemon does: a name may be read as an id or trimmed.
  std::vector<std::string> uuids;
  for (const auto& domain : domains) uuids.push_back(domain.uuid);
  std::random_device rd;
  // Table rows begin with a blank, so no row passes for a marker line; the random part
  // keeps it so for any future layout.
  const std::string marker = fmt::format("@vux{:08x}", rd());
  std::vector<std::optional<std::string>> outs(domains.size());
  std::string errors;
  for (const std::string& batch : tr::interfaceBatches(uuids, marker)) {
    auto run = vux::exec::run("virsh", {batch}, kVirshTimeout);
    // virsh's status is that of its last command; a domain that failed shows as a section
    // without a table. Only a run that did not end by itself fails them all.
    if (run.error && !run.error->starts_with("exit status")) {
      vux::log::printf("virsh domiflist failed: {}", withDetail(*run.error, run.err));
      return d;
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
      failed = true;
      continue;
    }
    for (std::string& tap : vux::parseInterfaceTable(*outs[i])) {
      d.taps.push_back({domains[i].name, std::move(tap)});
    }
  }
  d.partial = failed;
  if (failed) {
    for (auto line : vux::text::splitLines(errors)) {
      if (!vux::text::trimSpace(line).empty()) vux::log::printf("virsh: {}", line);
    }
  }
  d.ok = true;
  return d;
}

struct ListedChain {
  std::vector<tr::ChainRule> rules;
  bool exists = false;
  bool ok = false;
};
ListedChain listChain(const tr::Settings& s, std::chrono::milliseconds timeout) {
  ListedChain c;
  auto run = vux::exec::run("nft", {"-j", "list", "chain", "bridge", s.table, s.chain}, timeout);
  if (run.error) {
    // nft's own wording for a table or chain that is not there.
    if (run.error->starts_with("exit status") &&
        run.err.find("No such file or directory") != std::string::npos) {
      c.ok = true;
      return c;
    }
    vux::log::printf("nft list chain bridge {} {} failed: {}", s.table, s.chain,
                     withDetail(*run.error, run.err));
    return c;
  }
  auto listing = tr::decodeChain(run.out);
  if (!listing) {
    vux::log::printf("cannot read the nft listing: {}", listing.error());
    return c;
  }
  c.rules = std::move(listing).value();
  c.exists = true;
  c.ok = true;
  return c;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Applies the plan's script as one transaction. False (and said so) when nft refused it;
// nothing is then applied.
bool apply(const tr::SyncPlan& plan, std::chrono::milliseconds timeout, const std::string& who) {
  auto run = vux::exec::runWithInput("nft", {"-f", "-"}, joinLines(plan.script), timeout);
  if (!run.error) return true;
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
  return false;
}

int cmdSync(const tr::Settings& s, bool dryRun) {
  auto d = discoverTaps();
  if (!d.ok) return 1;
  auto chain = listChain(s, kNftTimeout);
  if (!chain.ok) return 1;
  auto plan = tr::planSync(d.taps, chain.rules, chain.exists, s, std::nullopt, d.partial);
  if (d.partial) {
    vux::log::line("some interface tables could not be read: no rule of an unseen tap is deleted");
  }
  for (const auto& n : plan.notes) vux::log::line(n);
  if (dryRun) {
    writeOut(joinLines(plan.script));
    return 0;
  }
  if (!plan.script.empty() && !apply(plan, kNftTimeout, "")) return 1;
  for (const auto& c : plan.changes) say(c);
  say(fmt::format("{}: {} added, {} deleted, {} kept ({} taps of {} VMs)",
                  plan.script.empty() ? "no change" : "applied", plan.added, plan.deleted,
                  plan.kept, d.taps.size(), d.vms));
  return 0;
}

int cmdCheck(const tr::Settings& s, bool json) {
  auto d = discoverTaps();
  if (!d.ok) return 2;
  auto chain = listChain(s, kNftTimeout);
  if (!chain.ok) return 2;
  auto findings = tr::checkChain(d.taps, chain.rules, s.uplinks);
  if (json) {
    say(tr::checkJson(findings, d.taps.size(), chain.rules.size()));
  } else {
    for (const auto& f : findings) say(f.message);
    say(tr::checkSummary(findings, d.taps.size(), chain.rules.size()));
  }
  return findings.empty() ? 0 : 1;
}

std::string readStdin(bool* tooBig) {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (in.size() + static_cast<size_t>(n) > kMaxXml) {
      *tooBig = true;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// libvirt's qemu hook: DOMAIN OPERATION SUBOPERATION EXTRA, the live XML on stdin.
int cmdHook(const tr::Settings& s, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    vux::log::line("hook: expected the arguments DOMAIN OPERATION [SUBOPERATION EXTRA]");
    return 2;
  }
  const std::string& domain = args[0];
  const std::string& op = args[1];
  // Rules follow the domain's run: they appear when it runs (started, or found running
  // by a restarted libvirt) and go when it has stopped.
  const bool add = op == "started" || op == "reconnect" || op == "attach";
  const bool remove = op == "stopped";
  bool tooBig = false;
  const std::string xml = readStdin(&tooBig);  // read whole in every case, as libvirt writes it
  if (!add && !remove) return 0;
  const std::string who = fmt::format("hook {} {}: ", vux::text::goQuote(domain), op);
  if (tooBig) {
    vux::log::printf("{}the domain XML is larger than {} bytes; no rule touched", who, kMaxXml);
    return 1;
  }
  auto parsed = tr::parseDomainXml(xml);
  if (!parsed) {
    vux::log::printf("{}cannot read the domain XML: {}; no rule touched", who, parsed.error());
    return 1;
  }
  std::vector<tr::DomainTap> taps;
  std::set<std::string> scope;
  for (const auto& t : parsed->taps) {
    taps.push_back({domain, t});
    if (!tr::refuseTapName(t)) scope.insert(t);
  }
  if (taps.empty()) {
    vux::log::printf("{}no tap interfaces; nothing to do", who);
    return 0;
  }
  if (remove) taps.erase(taps.begin(), taps.end());
  auto chain = listChain(s, kHookNftTimeout);
  if (!chain.ok) return 1;
  auto plan = tr::planSync(taps, chain.rules, chain.exists, s, scope);
  for (const auto& n : plan.notes) vux::log::line(who + n);
  if (!plan.script.empty() && !apply(plan, kHookNftTimeout, who)) return 1;
  for (const auto& c : plan.changes) vux::log::line(who + c);
  if (plan.script.empty()) vux::log::printf("{}rules already in place; no change", who);
  return 0;
}

int run(int argc, char** argv) {
  const std::vector<vux::flags::Option> options = {
      {"uplink", "",
       "Bridge port through which internet transit passes (repeatable; needed by sync and hook)"},
      {"table", "vux_accounting", "nftables table of the bridge family holding the rules"},
      {"chain", "forward", "Chain of that table holding the rules"},
      {"dry-run", "false", "sync: print the nft transaction instead of applying it", true},
      {"json", "false", "check: print the findings as one JSON object", true},
  };
  auto parsed = vux::flags::parse(options, std::vector<std::string>(argv, argv + argc));
  const std::string commands =
      "Commands (after the options): sync | check | hook DOMAIN OPERATION SUBOPERATION EXTRA\n";
  if (parsed.exitStatus) {
    std::fputs((parsed.message + commands).c_str(), stderr);
    return *parsed.exitStatus;
  }
  auto usageError = [&](const std::string& line) {
    std::fputs((line + "\n" + vux::flags::usage(argv[0], options) + commands).c_str(), stderr);
    return 2;
  };
  tr::Settings s;
  s.table = parsed.values["table"];
  s.chain = parsed.values["chain"];
  s.uplinks = parsed.given["uplink"];
  for (const std::string* name : {&s.table, &s.chain}) {
    if (auto why = tr::refuseName(*name)) {
      return usageError(
          fmt::format("invalid table or chain name {}: {}", vux::text::goQuote(*name), *why));
    }
  }
  for (const auto& u : s.uplinks) {
    if (auto why = tr::refuseName(u)) {
      return usageError(fmt::format("invalid -uplink {}: {}", vux::text::goQuote(u), *why));
    }
  }
  if (parsed.rest.empty()) return usageError("no command given");
  const std::string cmd = parsed.rest[0];
  const std::vector<std::string> args(parsed.rest.begin() + 1, parsed.rest.end());
  if ((cmd == "sync" || cmd == "hook") && s.uplinks.empty()) {
    return usageError(cmd + " needs at least one -uplink");
  }
  if (cmd == "sync" && args.empty()) return cmdSync(s, parsed.values["dry-run"] == "true");
  if (cmd == "check" && args.empty()) return cmdCheck(s, parsed.values["json"] == "true");
  if (cmd == "hook") return cmdHook(s, args);
  return usageError("unknown command or extra arguments: " + vux::text::goQuote(cmd));
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
