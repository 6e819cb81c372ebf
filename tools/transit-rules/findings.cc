/*
 * Compares the rules of an nftables chain with the taps of the running VMs and reports each
 * disagreement as a Finding, which can then be rendered as a summary or as JSON. checkChain drives
 * it: it works out the wanted taps once, reports on the taps themselves, then walks the rules. A
 * rule whose comment parses goes to a RuleJudge, one whose comment does not goes to nearMiss, and
 * both kinds are indexed by comment. The duplicate and missing checks read that index, so they run
 * after the walk. The checks append to one shared vector, so the order of the calls is the order
 * of the output.
 */
#include "findings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "chain.h"
#include "counters/transit_comment.h"
#include "json/tree.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// True when the two lists share at least one name, so false when either is empty. With no uplinks
// configured, RuleJudge therefore tells a wrong direction from the tap's side alone.
bool anyOf(const std::vector<std::string>& v, const std::vector<std::string>& in) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return contains(in, s); });
}

// Joins the handles for a message: 12 and 15 become "12, 15", and an empty list gives an empty
// string.
std::string handles(const std::vector<uint64_t>& hs) {
  std::string out;
  for (uint64_t h : hs) out += (out.empty() ? "" : ", ") + std::to_string(h);
  return out;
}

// Running VMs whose taps are unknown: their rules cannot be told from stale ones.
void unreadVms(const std::vector<std::string>& unread, std::vector<Finding>& out) {
  // checkChain also passes on whether this list is non-empty as RuleJudge's partial flag, which is
  // what keeps stale() silent, as the message promises.
  for (const std::string& vm : unread) {
    out.push_back({FindingKind::kUnread,
                   fmt::format("unread: the interfaces of VM {} could not be read, so its rules "
                               "are not checked and no rule is called stale",
                               text::goQuote(vm)),
                   "",
                   vm,
                   "",
                   {}});
  }
}

// Taps no rule can be written for.
void badNames(const WantedTaps& w, std::vector<Finding>& out) {
  for (const auto& r : w.refused) {
    out.push_back({FindingKind::kBadName,
                   fmt::format("bad-name: tap {} of VM {} {}", text::goQuote(r.tap.tap),
                               text::goQuote(r.tap.vm), r.why),
                   r.tap.tap,
                   r.tap.vm,
                   "",
                   {}});
  }
}

// One tap or one MAC address under two VMs: its rules count for one of them, or (floods
// and the "in" rules of both) for both.
void shared(const WantedTaps& w, std::vector<Finding>& out) {
  // at() throws for a tap that is not in the map, so this relies on wantedTaps giving every tap in
  // twice and in order an entry in vmOf. The entry names the VM that is billed; t.vm below is the
  // other one.
  const auto& vmOf = w.vmOf;
  for (const auto& t : w.twice) {
    out.push_back({FindingKind::kSharedTap,
                   fmt::format("shared-tap: tap {} is listed under VMs {} and {}; its transit "
                               "is billed to {} alone",
                               t.tap, text::goQuote(vmOf.at(t.tap)), text::goQuote(t.vm),
                               text::goQuote(vmOf.at(t.tap))),
                   t.tap,
                   t.vm,
                   "",
                   {}});
  }
  // Maps each address to the first tap in w.order that has it.
  std::map<std::string, std::string> tapOfMac;
  for (const std::string& tap : w.order) {
    const std::string mac = wantedMac(w, tap);
    // Taps without a usable address must be skipped, or they would all meet under the empty key
    // and be reported as sharing one.
    if (mac.empty()) continue;
    // emplace leaves an existing entry alone, so later taps are compared with the first. Three
    // taps with one address give two findings, the second and the third each paired with the
    // first.
    auto [first, fresh] = tapOfMac.emplace(mac, tap);
    if (fresh) continue;
    out.push_back({FindingKind::kSharedMac,
                   fmt::format("shared-mac: tap {} of VM {} and tap {} of VM {} have the same MAC "
                               "address {}; the bridge delivers its frames to one of them, and "
                               "both \"in\" rules count what it floods",
                               first->second, text::goQuote(vmOf.at(first->second)), tap,
                               text::goQuote(vmOf.at(tap)), mac),
                   tap,
                   vmOf.at(tap),
                   "",
                   {}});
  }
}

// A comment that does not follow the grammar but names transit: the exporter ignores the
// rule, which was surely meant to count. Nothing for other comments.
std::optional<Finding> nearMiss(const ChainRule& r) {
  std::string lower(r.comment);
  // Lowers ASCII letters by hand, so the result does not depend on the locale and the bytes of
  // multi-byte characters stay as they are.
  for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
  if (lower.find("transit") == std::string::npos) return std::nullopt;  // not meant as one
  std::string guess(text::trimSpace(lower));
  // Done after lowering and trimming, so that "-V4" or a trailing space does not hide the suffix.
  // The three characters are cut because the guess is then tried without them.
  if (guess.ends_with("-v4")) guess.resize(guess.size() - 3);
  std::string hint;
  // The hint is given only if the repaired text really parses; otherwise the finding stands
  // without a suggestion.
  if (parseTransitComment(guess)) hint = fmt::format(" (did you mean {}?)", text::goQuote(guess));
  return Finding{FindingKind::kNearMiss,
                 fmt::format("near-miss: rule handle {} comment {} does not follow the "
                             "grammar, so the exporter ignores it{}",
                             r.handle, text::goQuote(r.comment), hint),
                 "",
                 "",
                 r.comment,
                 {r.handle}};
}

// One rule whose comment the exporter reads, judged against what the comment says.
class RuleJudge {
 public:
  // For an in-rule of tap5 with iifname uplink0 and oifname tap5, to_ is {uplink0} and away_ is
  // {tap5}: right. With the two names swapped, to_ holds the tap, so wrongDirection_ is set.
  // Either sign is enough: the tap on the side it must not be on, or an uplink on the other.
  RuleJudge(const ChainRule& r, const TransitComment& c, const WantedTaps& w,
            const std::vector<std::string>& uplinks, bool partial, std::vector<Finding>& out)
      : r_(r),
        c_(c),
        w_(w),
        uplinks_(uplinks),
        partial_(partial),
        out_(out),
        // "out" is what the VM sends: it enters the bridge from the tap and leaves by an
        // uplink; "in" the other way round.
        to_(c.in ? r.iif : r.oif),
        away_(c.in ? r.oif : r.iif),
        wrongDirection_(contains(to_, c.tap) || anyOf(uplinks, away_)),
        // What a VM sends is its transit whatever its destination: an address match on an
        // out-rule is one this tool does not judge.
        plain_(r.plain && (c.in || r.daddr.empty())),
        vm_(w.vmOf.contains(c.tap) ? w.vmOf.at(c.tap) : "") {}

  // The findings in the order check has always given them.
  void judge() {
    // The tests are separate, so one rule can give several findings. sides() and transit() hold
    // back when the direction is wrong, since direction() then says it once with both interface
    // lists.
    stale();
    sides();
    mac();
    transit();
    direction();
    protocol();
  }

 private:
  // Puts the kind's text and the rule's handle and comment before `what`, which therefore has to
  // read on as the rest of that sentence. For a tap no running VM has, the finding's VM is empty.
  void add(FindingKind kind, const std::string& what) {
    out_.push_back(
        {kind,
         fmt::format("{}: rule handle {} {} {}", kindName(kind), r_.handle, r_.comment, what),
         c_.tap,
         vm_,
         r_.comment,
         {r_.handle}});
  }
  // The match key on the tap's side and, below, on the uplink's side, for the messages. They must
  // agree with how the constructor picks away_ and to_.
  const char* tapKey() const { return c_.in ? "oifname" : "iifname"; }
  const char* upKey() const { return c_.in ? "iifname" : "oifname"; }

  void stale() {
    // With some VM unread, an unknown tap may belong to it, so nothing is said. A stale rule is
    // still put through the other tests, except mac(), which needs a known VM.
    if (w_.vmOf.contains(c_.tap) || partial_) return;
    out_.push_back({FindingKind::kStale,
                    fmt::format("stale: rule handle {} {} counts tap {}, which no running VM has",
                                r_.handle, r_.comment, c_.tap),
                    c_.tap,
                    "",
                    r_.comment,
                    {r_.handle}});
  }

  // What the rule reads at all, and whether its tap side names just the tap.
  void sides() {
    if (!plain_) {
      add(FindingKind::kUnreadable,
          "holds matches or statements other than iifname, oifname, meta protocol, a counter "
          "and, on an in-rule, ether daddr (a named set, an IP address, a verdict...): check "
          "cannot tell what it counts, yet the exporter counts it all as this tap's transit");
    } else if (!wrongDirection_ && away_ != std::vector<std::string>{c_.tap}) {
      // The comparison asks for exactly one name, the tap. A list of the tap and a second port is
      // therefore wrong too, and so is an empty list, which matches every port.
      add(FindingKind::kWrongTap,
          away_.empty() ? fmt::format("matches no {}, so it counts the traffic of every port, "
                                      "not only of tap {}",
                                      tapKey(), c_.tap)
                        : fmt::format("counts the traffic of {} {}, not only of tap {}", tapKey(),
                                      fmt::join(away_, ","), c_.tap));
    }
  }

  // An in-rule's destination address against the VM's NIC.
  void mac() {
    // Only an in-rule is compared by address, and only when the tap has a VM to take the address
    // from.
    if (!plain_ || !c_.in || !w_.vmOf.contains(c_.tap)) return;
    const std::string mac = wantedMac(w_, c_.tap);
    // A rule without ether daddr is reported only if it has one of the tool's own shapes; in any
    // other shape the lack of an address passes without a finding.
    const bool toolShaped = r_.shape == kToolShape || r_.shape == kToolInShape;
    // An address on the rule while the VM has none also counts as different, hence the two
    // messages. If both are empty, neither branch applies.
    if (!r_.daddr.empty() && r_.daddr != mac) {
      add(FindingKind::kWrongMac,
          mac.empty() ? fmt::format("matches ether daddr {}, but the VM's NIC has no valid "
                                    "MAC address to compare it with",
                                    r_.daddr)
                      : fmt::format("matches ether daddr {}, not the VM's MAC address {}, "
                                    "so it counts frames meant for another address",
                                    r_.daddr, mac));
    } else if (r_.daddr.empty() && !mac.empty() && toolShaped) {
      add(FindingKind::kWrongMac,
          fmt::format("matches no ether daddr, so frames the bridge floods to every port "
                      "count as this VM's transit (its MAC address is {})",
                      mac));
    }
  }

  // Whether the other side is the uplinks alone.
  void transit() {
    if (!plain_ || wrongDirection_) return;
    std::vector<std::string> notUplinks;
    for (const auto& n : to_) {
      // Without configured uplinks the name has to decide: anything starting with "tap" is taken
      // for another VM's port and everything else is let through. With uplinks {uplink0}, a list
      // of uplink0 and eth1 leaves eth1 here.
      if (uplinks_.empty() ? n.starts_with("tap") : !contains(uplinks_, n)) notUplinks.push_back(n);
    }
    // An empty list leaves notUplinks empty too, so it needs this test of its own: no match means
    // every port, not none.
    if (to_.empty()) {
      add(FindingKind::kNotTransit,
          fmt::format("matches no {}, so it counts all the traffic the tap {}, {} other VMs "
                      "too, not only what {} an uplink",
                      upKey(), c_.in ? "receives" : "sends", c_.in ? "from" : "to",
                      c_.in ? "comes in by" : "leaves by"));
    } else if (!notUplinks.empty()) {
      add(FindingKind::kNotTransit,
          fmt::format(
              "counts traffic {} {} {}, which {} not an uplink{}", c_.in ? "from" : "to", upKey(),
              fmt::join(notUplinks, ","), notUplinks.size() == 1 ? "is" : "are",
              uplinks_.empty() ? "" : fmt::format(" (-uplink {})", fmt::join(uplinks_, ","))));
    }
  }

  void direction() {
    // Does not ask for plain_: the interface lists show the direction even if the rule's other
    // matches cannot be judged.
    if (!wrongDirection_) return;
    add(FindingKind::kWrongDirection,
        fmt::format("counts traffic {} the tap (iifname {}, oifname {})",
                    c_.in ? "leaving" : "entering",
                    r_.iif.empty() ? "any" : fmt::format("{}", fmt::join(r_.iif, ",")),
                    r_.oif.empty() ? "any" : fmt::format("{}", fmt::join(r_.oif, ","))));
  }

  void protocol() {
    const char* wantProto = c_.v6 ? "ip6" : "ip";
    // The lack of a protocol match is held only against a plain rule, as one that is not plain is
    // already called unreadable. A protocol that is present and wrong, below, is reported for
    // both.
    if (plain_ && r_.protocol.empty()) {
      add(FindingKind::kWrongProtocol,
          fmt::format("matches no meta protocol, so it counts every protocol, not only {}",
                      wantProto));
    }
    if (!r_.protocol.empty() && r_.protocol != wantProto) {
      add(FindingKind::kWrongProtocol,
          fmt::format("matches meta protocol {}, not {}", r_.protocol, wantProto));
    }
  }

  const ChainRule& r_;
  const TransitComment& c_;
  const WantedTaps& w_;
  const std::vector<std::string>& uplinks_;
  const bool partial_;  // some VM's taps are unknown
  std::vector<Finding>& out_;
  // Both refer to the rule's own lists and copy nothing. Members are initialised in the order they
  // are declared, and wrongDirection_ is computed from these two, so they must stay above it.
  const std::vector<std::string>& to_;    // where the tap must not be
  const std::vector<std::string>& away_;  // where an uplink must not be
  const bool wrongDirection_;
  const bool plain_;
  const std::string vm_;
};

// The rules by comment, in the order each comment first appears.
struct ByComment {
  // Both members hold the same comments: the map finds one quickly, but sorts them, so the vector
  // keeps the chain's order for the output.
  std::map<std::string, std::vector<uint64_t>> handles;
  std::vector<std::string> order;
};

// A comment on two rules or more: the exporter counts only the first.
void duplicates(const ByComment& by, std::vector<Finding>& out) {
  for (const std::string& comment : by.order) {
    const auto& hs = by.handles.at(comment);
    if (hs.size() < 2) continue;
    // The index holds every non-empty comment, not just those that parse, so c may be empty; the
    // finding then names no tap.
    auto c = parseTransitComment(comment);
    out.push_back({FindingKind::kDuplicate,
                   fmt::format("duplicate: comment {} is on rules handle {}; the exporter counts "
                               "only the first",
                               text::goQuote(comment), handles(hs)),
                   c ? c->tap : "", "", comment, hs});
  }
}

// Each of a wanted tap's four rules that no rule's comment names.
void missing(const WantedTaps& w, const ByComment& by, std::vector<Finding>& out) {
  for (const std::string& tap : w.order) {
    for (const RuleKind k : kRuleKinds) {
      const std::string comment = formatTransitComment({tap, k.in, k.v6});
      // Looks at the comment alone: a rule with the right comment but wrong matches is not
      // missing, as RuleJudge has dealt with it. A near-miss comment does not count, so its tap
      // can get both findings.
      if (by.handles.contains(comment)) continue;
      out.push_back({FindingKind::kMissing,
                     fmt::format("missing: tap {} of VM {} has no rule {}", tap,
                                 text::goQuote(w.vmOf.at(tap)), comment),
                     tap,
                     w.vmOf.at(tap),
                     comment,
                     {}});
    }
  }
}

}  // namespace

// The views point to string literals, so they stay valid for good; checkSummary uses them as map
// keys. checkChain itself never makes kNoChain or kUncounted.
std::string_view kindName(FindingKind k) {
  switch (k) {
    case FindingKind::kBadName:
      return "bad-name";
    case FindingKind::kDuplicate:
      return "duplicate";
    case FindingKind::kMissing:
      return "missing";
    case FindingKind::kNearMiss:
      return "near-miss";
    case FindingKind::kNoChain:
      return "no-chain";
    case FindingKind::kNotTransit:
      return "not-transit";
    case FindingKind::kSharedMac:
      return "shared-mac";
    case FindingKind::kSharedTap:
      return "shared-tap";
    case FindingKind::kStale:
      return "stale";
    case FindingKind::kUncounted:
      return "uncounted";
    case FindingKind::kUnread:
      return "unread";
    case FindingKind::kUnreadable:
      return "unreadable";
    case FindingKind::kWrongDirection:
      return "wrong-direction";
    case FindingKind::kWrongMac:
      return "wrong-mac";
    case FindingKind::kWrongProtocol:
      return "wrong-protocol";
    case FindingKind::kWrongTap:
      return "wrong-tap";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::vector<Finding> checkChain(const std::vector<DomainTap>& taps,
                                const std::vector<ChainRule>& rules,
                                const std::vector<std::string>& uplinks,
                                const std::vector<std::string>& unread) {
  std::vector<Finding> out;
  const WantedTaps w = wantedTaps(taps);
  unreadVms(unread, out);
  badNames(w, out);
  shared(w, out);
  ByComment by;
  for (const ChainRule& r : rules) {
    if (r.comment.empty()) continue;
    // operator[] adds an empty list for a new comment, so an empty list below means a first
    // appearance. That keeps each comment in by.order once, with an entry that duplicates() can
    // fetch with at().
    auto& hs = by.handles[r.comment];
    if (hs.empty()) by.order.push_back(r.comment);
    hs.push_back(r.handle);
    if (auto c = parseTransitComment(r.comment)) {
      // The judge keeps references to *c, w and out, so it is used up within this statement and
      // never stored.
      RuleJudge(r, *c, w, uplinks, !unread.empty(), out).judge();
    } else if (auto f = nearMiss(r)) {
      out.push_back(std::move(*f));
    }
  }
  duplicates(by, out);
  missing(w, by, out);
  return out;
}

std::string checkSummary(const std::vector<Finding>& f, size_t taps, size_t rules) {
  if (f.empty()) return fmt::format("no findings ({} taps, {} rules)", taps, rules);
  // The map sorts by the kind's text, so the counts come out alphabetically whatever the order of
  // the findings.
  std::map<std::string_view, size_t> kinds;  // by their text, as always
  for (const auto& x : f) ++kinds[kindName(x.kind)];
  std::string parts;
  for (const auto& [k, n] : kinds) parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", n, k);
  return fmt::format("{} finding{}: {} ({} taps, {} rules)", f.size(), f.size() == 1 ? "" : "s",
                     parts, taps, rules);
}

std::string checkJson(const std::vector<Finding>& f, size_t taps, size_t rules) {
  // Names from outside may hold bytes that are not UTF-8, which JSON cannot carry as such.
  auto utf8 = [](const std::string& s) { return text::validUtf8(s) ? s : text::goQuote(s); };
  std::string list;
  for (const auto& x : f) {
    std::string hs;
    // Handles are written as bare numbers, so 12 and 15 give [12,15] and a finding about no rule
    // gives [].
    for (uint64_t h : x.handles) hs += fmt::format("{}{}", hs.empty() ? "" : ",", h);
    list += fmt::format(
        R"({}{{"kind":{},"message":{},"tap":{},"vm":{},"comment":{},"handles":[{}]}})",
        list.empty() ? "" : ",", json::quote(kindName(x.kind)), json::quote(x.message),
        json::quote(utf8(x.tap)), json::quote(utf8(x.vm)), json::quote(utf8(x.comment)), hs);
  }
  // The doubled braces are fmt's escape for a literal brace. The list is already JSON and goes in
  // as it is, while the summary is plain text and needs quoting.
  return fmt::format(R"({{"findings":[{}],"taps":{},"rules":{},"summary":{}}})", list, taps, rules,
                     json::quote(checkSummary(f, taps, rules)));
}

}  // namespace vux::transit
