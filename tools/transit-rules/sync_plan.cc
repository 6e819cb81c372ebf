#include "sync_plan.h"

#include <fmt/format.h>

#include <map>

#include "counters/transit_comment.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

// Why a rule of this tool for (tap, kind) is not the one wanted, or nothing when it is:
// the uplinks of `s`, the protocol, and on an in-rule `mac` (empty: no address match).
std::optional<std::string> notRight(const ChainRule& r, const TransitComment& c,
                                    const std::string& mac) {
  if (r.protocol != (c.v6 ? "ip6" : "ip")) return "its protocol differs";
  if (!c.in || r.daddr == mac) return std::nullopt;
  if (r.daddr.empty()) return "it matches no MAC address";
  // Without an address to compare (a record of the previous format, a NIC listed without
  // one) a rule matching one is not known to be wrong, and one without would count floods.
  if (mac.empty()) return std::nullopt;
  return "its MAC address differs";
}

}  // namespace

SyncPlan planSync(const std::vector<DomainTap>& taps, const std::vector<ChainRule>& rules,
                  bool chainExists, const Settings& s,
                  const std::optional<std::set<std::string>>& scope, bool keepUnseen) {
  SyncPlan plan;
  const WantedTaps w = wantedTaps(taps);
  const auto& [wanted, vmOf, macOf, refused, twice] = w;
  for (const auto& r : refused) {
    plan.notes.push_back(fmt::format("refused tap {} of VM {}: {}", text::goQuote(r.tap.tap),
                                     text::goQuote(r.tap.vm), r.why));
  }
  for (const auto& t : twice) {
    plan.notes.push_back(
        fmt::format("tap {} is listed under VMs {} and {}; it has one set of rules", t.tap,
                    text::goQuote(vmOf.at(t.tap)), text::goQuote(t.vm)));
  }
  auto inScope = [&](const std::string& tap) { return !scope || scope->contains(tap); };
  std::map<std::string, std::string> macFor;
  for (const std::string& tap : wanted) macFor[tap] = wantedMac(w, tap);
  // Said once the rules are known: an in-rule that stays may still match an address.
  auto noteMissingMac = [&](const std::string& tap, bool keptWithMac) {
    const std::string& given = w.macOf.at(tap);
    const std::string what = given.empty()
                                 ? "has no MAC address"
                                 : fmt::format("has MAC address {}, which {}", text::goQuote(given),
                                               parseMac(given).error());
    plan.notes.push_back(
        keptWithMac
            ? fmt::format("tap {} of VM {} {}; its in-rules that match an address stay as they "
                          "are",
                          tap, text::goQuote(w.vmOf.at(tap)), what)
            : fmt::format("tap {} of VM {} {}; its in-rules match the tap alone, so frames the "
                          "bridge floods to every port count as its transit",
                          tap, text::goQuote(w.vmOf.at(tap)), what));
  };

  std::set<std::string> satisfied;              // comments with a right rule that stays
  std::set<std::string> stuck;                  // comments on a rule that cannot be deleted
  std::set<std::string> keptWithMac;            // taps with an in-rule matching an address kept
  std::map<std::string, uint64_t> heldByOther;  // comments on rules this tool did not make
  std::vector<std::string> deletes;
  for (const ChainRule& r : rules) {
    auto c = parseTransitComment(r.comment);
    if (!c) continue;
    if (!madeByTool(r, s.uplinks)) {
      heldByOther.emplace(r.comment, r.handle);
      continue;
    }
    if (!inScope(c->tap)) continue;
    std::string why;
    if (!vmOf.contains(c->tap) && keepUnseen) {
      ++plan.kept;
      continue;
    } else if (!vmOf.contains(c->tap)) {
      why = "tap " + c->tap + " is gone";
    } else if (satisfied.contains(r.comment)) {
      why = "duplicate";
    } else if (auto wrong = notRight(r, *c, macFor[c->tap])) {
      why = "not the rule wanted (" + *wrong + ")";
    } else {
      satisfied.insert(r.comment);
      if (!r.daddr.empty()) keptWithMac.insert(c->tap);
      ++plan.kept;
      continue;
    }
    if (r.handle == 0) {
      // nft would take "handle 0" for the whole chain, hand-written rules included. No
      // second rule is added beside it: the daemon would count only the first.
      stuck.insert(r.comment);
      ++plan.kept;
      plan.notes.push_back(fmt::format(
          "left {} alone: {}, but the listing gives it no valid handle, so it cannot be "
          "deleted",
          r.comment, why));
      continue;
    }
    deletes.push_back(
        fmt::format("delete rule bridge {} {} handle {}", s.table, s.chain, r.handle));
    plan.changes.push_back(fmt::format("deleted {} (handle {}): {}", r.comment, r.handle, why));
  }
  std::vector<std::string> adds;
  for (const std::string& tap : wanted) {
    if (!inScope(tap)) continue;
    if (macFor[tap].empty()) noteMissingMac(tap, keptWithMac.contains(tap));
    for (const RuleKind k : kRuleKinds) {
      const std::string comment = formatTransitComment({tap, k.in, k.v6});
      if (satisfied.contains(comment) || stuck.contains(comment)) continue;
      if (auto other = heldByOther.find(comment); other != heldByOther.end()) {
        plan.notes.push_back(
            fmt::format("left {} alone: rule handle {} carries it but was not made by this tool",
                        comment, other->second));
        continue;
      }
      adds.push_back(fmt::format("add rule bridge {} {} {}", s.table, s.chain,
                                 ruleBody(tap, k.in, k.v6, s.uplinks, macFor[tap])));
      plan.changes.push_back(fmt::format("added {} (VM {})", comment, text::goQuote(vmOf.at(tap))));
    }
  }
  plan.added = adds.size();
  plan.deleted = deletes.size();
  if (!chainExists && !adds.empty()) {
    plan.script.push_back(fmt::format("add table bridge {}", s.table));
    plan.script.push_back(fmt::format(
        "add chain bridge {} {} {{ type filter hook forward priority 0; policy accept; }}", s.table,
        s.chain));
  }
  plan.script.insert(plan.script.end(), deletes.begin(), deletes.end());
  plan.script.insert(plan.script.end(), adds.begin(), adds.end());
  return plan;
}

}  // namespace vux::transit
