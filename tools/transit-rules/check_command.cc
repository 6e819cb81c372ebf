#include "chain.h"
#include "commands.h"
#include "discovery.h"
#include "findings.h"
#include "nft.h"
#include "output.h"
#include "textfile.h"

namespace vux::transit {

namespace {

int check(const Settings& s, bool json, CheckReport& report) {
  auto [d, chain] = discoverAndList(s);
  if (!d || !chain.listed()) return 2;
  // A VM whose interfaces could not be read is a finding (as sync exits 1 for it), and its
  // rules are not called stale.
  auto findings = checkChain(d->taps, chain.rules, s.uplinks, d->unread);
  // Said first: it is why every rule is missing.
  if (!chain.exists) findings.insert(findings.begin(), noChainFinding(s));
  for (auto& f : uncountedFindings(d->uncounted)) findings.push_back(std::move(f));
  report.looked = true;
  report.taps = d->taps.size();
  report.rules = chain.rules.size();
  report.uncounted = d->uncounted;
  for (const auto& f : findings) ++report.findings[std::string(kindName(f.kind))];
  if (json) {
    say(checkJson(findings, d->taps.size(), chain.rules.size()));
  } else {
    for (const auto& f : findings) say(f.message);
    say(checkSummary(findings, d->taps.size(), chain.rules.size()));
  }
  return findings.empty() ? 0 : 1;
}

}  // namespace

int runCheck(const Settings& s, const CommandOptions& o, bool json) {
  CheckReport report;
  const int status = check(s, json, report);
  report.endedAt = unixNow();
  publish(o.textfileDir, kCheckTextfile, formatCheckTextfile(report, o.version));
  return status;
}

}  // namespace vux::transit
