#include "findings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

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

bool anyOf(const std::vector<std::string>& v, const std::vector<std::string>& in) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return contains(in, s); });
}

std::string handles(const std::vector<uint64_t>& hs) {
  std::string out;
  for (uint64_t h : hs) out += (out.empty() ? "" : ", ") + std::to_string(h);
  return out;
}

}  // namespace

std::vector<Finding> checkChain(const std::vector<DomainTap>& taps,
                                const std::vector<ChainRule>& rules,
                                const std::vector<std::string>& uplinks) {
  std::vector<Finding> out;
  WantedTaps w = wantedTaps(taps);
  auto& [order, vmOf, macOf, refused, twice] = w;
  for (const auto& r : refused) {
    out.push_back({"bad-name",
                   fmt::format("bad-name: tap {} of VM {} {}", text::goQuote(r.tap.tap),
                               text::goQuote(r.tap.vm), r.why),
                   r.tap.tap,
                   r.tap.vm,
                   "",
                   {}});
  }

  // One tap or one MAC address under two VMs: its rules count for one of them, or (floods
  // and the "in" rules of both) for both.
  for (const auto& t : twice) {
    out.push_back({"shared-tap",
                   fmt::format("shared-tap: tap {} is listed under VMs {} and {}; its transit "
                               "is billed to {} alone",
                               t.tap, text::goQuote(vmOf[t.tap]), text::goQuote(t.vm),
                               text::goQuote(vmOf[t.tap])),
                   t.tap,
                   t.vm,
                   "",
                   {}});
  }
  std::map<std::string, std::string> tapOfMac;
  for (const std::string& tap : order) {
    const std::string mac = wantedMac(w, tap);
    if (mac.empty()) continue;
    auto [first, fresh] = tapOfMac.emplace(mac, tap);
    if (fresh) continue;
    out.push_back({"shared-mac",
                   fmt::format("shared-mac: tap {} of VM {} and tap {} of VM {} have the same MAC "
                               "address {}; the bridge delivers its frames to one of them, and "
                               "both \"in\" rules count what it floods",
                               first->second, text::goQuote(vmOf[first->second]), tap,
                               text::goQuote(vmOf[tap]), mac),
                   tap,
                   vmOf[tap],
                   "",
                   {}});
  }

  std::map<std::string, std::vector<uint64_t>> byComment;
  std::vector<std::string> commentOrder;
  for (const ChainRule& r : rules) {
    if (r.comment.empty()) continue;
    auto& hs = byComment[r.comment];
    if (hs.empty()) commentOrder.push_back(r.comment);
    hs.push_back(r.handle);

    auto c = parseTransitComment(r.comment);
    if (!c) {
      std::string lower(r.comment);
      for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
      if (lower.find("transit") == std::string::npos) continue;  // not meant as one
      std::string guess(text::trimSpace(lower));
      if (guess.ends_with("-v4")) guess.resize(guess.size() - 3);
      std::string hint;
      if (parseTransitComment(guess))
        hint = fmt::format(" (did you mean {}?)", text::goQuote(guess));
      out.push_back({"near-miss",
                     fmt::format("near-miss: rule handle {} comment {} does not follow the "
                                 "grammar, so the exporter ignores it{}",
                                 r.handle, text::goQuote(r.comment), hint),
                     "",
                     "",
                     r.comment,
                     {r.handle}});
      continue;
    }
    if (!vmOf.contains(c->tap)) {
      out.push_back({"stale",
                     fmt::format("stale: rule handle {} {} counts tap {}, which no running VM has",
                                 r.handle, r.comment, c->tap),
                     c->tap,
                     "",
                     r.comment,
                     {r.handle}});
    }
    // "out" is what the VM sends: it enters the bridge from the tap and leaves by an
    // uplink; "in" the other way round.
    const auto& to = c->in ? r.iif : r.oif;    // where the tap must not be
    const auto& away = c->in ? r.oif : r.iif;  // where an uplink must not be
    const bool wrongDirection = contains(to, c->tap) || anyOf(uplinks, away);
    const std::string vm = vmOf.contains(c->tap) ? vmOf[c->tap] : "";
    auto finding = [&](const char* kind, const std::string& what) {
      out.push_back({kind,
                     fmt::format("{}: rule handle {} {} {}", kind, r.handle, r.comment, what),
                     c->tap,
                     vm,
                     r.comment,
                     {r.handle}});
    };
    const char* tapKey = c->in ? "oifname" : "iifname";
    const char* upKey = c->in ? "iifname" : "oifname";
    // What a VM sends is its transit whatever its destination: an address match on an
    // out-rule is one this tool does not judge.
    const bool plain = r.plain && (c->in || r.daddr.empty());
    if (!plain) {
      finding("unreadable",
              "holds matches or statements other than iifname, oifname, meta protocol, a counter "
              "and, on an in-rule, ether daddr (a named set, an IP address, a verdict...): check "
              "cannot tell what it counts, yet the exporter counts it all as this tap's transit");
    } else if (!wrongDirection && away != std::vector<std::string>{c->tap}) {
      finding("wrong-tap",
              away.empty() ? fmt::format("matches no {}, so it counts the traffic of every port, "
                                         "not only of tap {}",
                                         tapKey, c->tap)
                           : fmt::format("counts the traffic of {} {}, not only of tap {}", tapKey,
                                         fmt::join(away, ","), c->tap));
    }
    if (plain && c->in && vmOf.contains(c->tap)) {
      const std::string mac = wantedMac(w, c->tap);
      const bool toolShaped = r.shape == kToolShape || r.shape == kToolInShape;
      if (!r.daddr.empty() && r.daddr != mac) {
        finding("wrong-mac",
                mac.empty() ? fmt::format("matches ether daddr {}, but the VM's NIC has no valid "
                                          "MAC address to compare it with",
                                          r.daddr)
                            : fmt::format("matches ether daddr {}, not the VM's MAC address {}, "
                                          "so it counts frames meant for another address",
                                          r.daddr, mac));
      } else if (r.daddr.empty() && !mac.empty() && toolShaped) {
        finding("wrong-mac",
                fmt::format("matches no ether daddr, so frames the bridge floods to every port "
                            "count as this VM's transit (its MAC address is {})",
                            mac));
      }
    }
    if (plain && !wrongDirection) {
      std::vector<std::string> notUplinks;
      for (const auto& n : to) {
        if (uplinks.empty() ? n.starts_with("tap") : !contains(uplinks, n)) notUplinks.push_back(n);
      }
      if (to.empty()) {
        finding("not-transit",
                fmt::format("matches no {}, so it counts all the traffic the tap {}, {} other VMs "
                            "too, not only what {} an uplink",
                            upKey, c->in ? "receives" : "sends", c->in ? "from" : "to",
                            c->in ? "comes in by" : "leaves by"));
      } else if (!notUplinks.empty()) {
        finding("not-transit",
                fmt::format(
                    "counts traffic {} {} {}, which {} not an uplink{}", c->in ? "from" : "to",
                    upKey, fmt::join(notUplinks, ","), notUplinks.size() == 1 ? "is" : "are",
                    uplinks.empty() ? "" : fmt::format(" (-uplink {})", fmt::join(uplinks, ","))));
      }
    }
    if (wrongDirection) {
      finding("wrong-direction",
              fmt::format("counts traffic {} the tap (iifname {}, oifname {})",
                          c->in ? "leaving" : "entering",
                          r.iif.empty() ? "any" : fmt::format("{}", fmt::join(r.iif, ",")),
                          r.oif.empty() ? "any" : fmt::format("{}", fmt::join(r.oif, ","))));
    }
    const char* wantProto = c->v6 ? "ip6" : "ip";
    if (plain && r.protocol.empty()) {
      finding("wrong-protocol",
              fmt::format("matches no meta protocol, so it counts every protocol, not only {}",
                          wantProto));
    }
    if (!r.protocol.empty() && r.protocol != wantProto) {
      finding("wrong-protocol",
              fmt::format("matches meta protocol {}, not {}", r.protocol, wantProto));
    }
  }
  for (const std::string& comment : commentOrder) {
    const auto& hs = byComment[comment];
    if (hs.size() < 2) continue;
    auto c = parseTransitComment(comment);
    out.push_back({"duplicate",
                   fmt::format("duplicate: comment {} is on rules handle {}; the exporter counts "
                               "only the first",
                               text::goQuote(comment), handles(hs)),
                   c ? c->tap : "", "", comment, hs});
  }
  for (const std::string& tap : order) {
    for (const RuleKind k : kRuleKinds) {
      const std::string comment = formatTransitComment({tap, k.in, k.v6});
      if (byComment.contains(comment)) continue;
      out.push_back({"missing",
                     fmt::format("missing: tap {} of VM {} has no rule {}", tap,
                                 text::goQuote(vmOf[tap]), comment),
                     tap,
                     vmOf[tap],
                     comment,
                     {}});
    }
  }
  return out;
}

std::string checkSummary(const std::vector<Finding>& f, size_t taps, size_t rules) {
  if (f.empty()) return fmt::format("no findings ({} taps, {} rules)", taps, rules);
  std::map<std::string, size_t> kinds;
  for (const auto& x : f) ++kinds[x.kind];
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
    for (uint64_t h : x.handles) hs += fmt::format("{}{}", hs.empty() ? "" : ",", h);
    list += fmt::format(
        R"({}{{"kind":{},"message":{},"tap":{},"vm":{},"comment":{},"handles":[{}]}})",
        list.empty() ? "" : ",", json::quote(x.kind), json::quote(x.message),
        json::quote(utf8(x.tap)), json::quote(utf8(x.vm)), json::quote(utf8(x.comment)), hs);
  }
  return fmt::format(R"({{"findings":[{}],"taps":{},"rules":{},"summary":{}}})", list, taps, rules,
                     json::quote(checkSummary(f, taps, rules)));
}

}  // namespace vux::transit
