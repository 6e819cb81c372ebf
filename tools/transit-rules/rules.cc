/*
 * Turns nft's JSON listing of a chain into ChainRule values and compares them with the taps of the
 * VMs. planSync() answers with an nft script and deletes only rules that madeByTool() recognises;
 * checkChain() changes nothing and returns findings. Both start from wantedTaps(), so they agree
 * on which tap names are usable and which VM owns a tap, and both identify a rule by its transit
 * comment. Two helpers build batched virsh commands and cut their joined output apart again.
 * Nothing here runs a command or keeps state between calls.
 */
#include "rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "counters/statfile.h"
#include "counters/transit_comment.h"
#include "json/tree.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

using json::Kind;
using json::member;
using json::Node;

// ruleBody() puts names between double quotes without escaping them, so this set leaves out
// quotes, line feeds and whatever else could end the string in the nft script.
bool nftSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The four rules of a tap, in the order they are written.
struct RuleKind {
  bool in;
  bool v6;
};
// Each pair is {in, v6}: IPv4 out, IPv4 in, IPv6 out, IPv6 in. planSync() and checkChain() both
// walk this table.
constexpr RuleKind kKinds[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string quoted(std::string_view s) { return text::goQuote(s); }

// Gives nothing for a node that is no number or does not parse as unsigned 64-bit. Callers turn
// that into 0, and planSync() takes a handle of 0 as one it must not delete by.
std::optional<uint64_t> integer(const Node& v) {
  if (v.k != Kind::kNumber) return std::nullopt;
  return text::parseDecimal<uint64_t>(v.text);
}

// The right side of a match: one name, or an anonymous set of names.
std::optional<std::vector<std::string>> names(const Node& right) {
  // A set element that is not a plain string makes the whole side unreadable. Skipping it instead
  // would leave a shorter list that could pass for an exact match.
  if (right.k == Kind::kString) return std::vector<std::string>{right.text};
  if (right.k != Kind::kObject) return std::nullopt;
  const Node* set = member(right, "set");
  if (set == nullptr || set->k != Kind::kArray || right.members.size() != 1) return std::nullopt;
  std::vector<std::string> out;
  for (const Node& item : set->items) {
    if (item.k != Kind::kString) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// One statement of a rule; false when it is not one this tool writes.
bool readStatement(const Node& e, ChainRule& r) {
  // Each recognised statement also adds a word to r.shape, in the order read. An in-rule listed in
  // the order ruleBody() writes it gives "protocol iifname oifname daddr counter". madeByTool()
  // compares this string, so the words here must stay in step with kToolShape and kToolInShape.
  if (e.k != Kind::kObject || e.members.size() != 1) return false;
  const auto& [name, value] = e.members.front();
  if (name == "counter") {
    r.shape += r.shape.empty() ? "counter" : " counter";
    if (value.k != Kind::kObject || r.counter) return false;
    r.counter = true;
    if (const Node* b = member(value, "bytes")) r.bytes = integer(*b).value_or(0);
    if (const Node* p = member(value, "packets")) r.packets = integer(*p).value_or(0);
    return true;
  }
  if (name != "match" || value.k != Kind::kObject) return false;
  const Node* op = member(value, "op");
  const Node* left = member(value, "left");
  const Node* right = member(value, "right");
  if (op == nullptr || op->k != Kind::kString || op->text != "==" || left == nullptr ||
      right == nullptr || left->k != Kind::kObject) {
    return false;
  }
  // "ether daddr": {"payload": {"protocol": "ether", "field": "daddr"}}, one address.
  if (const Node* payload = member(*left, "payload")) {
    const Node* proto = payload->k == Kind::kObject ? member(*payload, "protocol") : nullptr;
    const Node* field = payload->k == Kind::kObject ? member(*payload, "field") : nullptr;
    if (proto == nullptr || field == nullptr || proto->k != Kind::kString ||
        field->k != Kind::kString || proto->text != "ether" || field->text != "daddr" ||
        payload->members.size() != 2 || right->k != Kind::kString) {
      return false;
    }
    r.shape += r.shape.empty() ? "daddr" : " daddr";
    if (!r.daddr.empty()) return false;
    r.daddr = right->text;
    return true;
  }
  const Node* meta = member(*left, "meta");
  const Node* key = meta != nullptr && meta->k == Kind::kObject ? member(*meta, "key") : nullptr;
  if (key == nullptr || key->k != Kind::kString) return false;
  auto values = names(*right);
  if (!values || values->empty()) return false;
  r.shape += (r.shape.empty() ? "" : " ") + key->text;
  // A repeated key, a key of another name or a protocol with several values falls to the last
  // branch. Values read earlier stay, so checkChain() can still judge the direction of a rule it
  // calls unreadable.
  if (key->text == "iifname" && r.iif.empty()) {
    r.iif = std::move(*values);
  } else if (key->text == "oifname" && r.oif.empty()) {
    r.oif = std::move(*values);
  } else if (key->text == "protocol" && r.protocol.empty() && values->size() == 1) {
    r.protocol = values->front();
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool anyOf(const std::vector<std::string>& v, const std::vector<std::string>& in) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return contains(in, s); });
}

// The MAC address an in-rule of the tap must match: the valid one listed, else none.
std::string wantedMac(const WantedTaps& w, const std::string& tap) {
  auto it = w.macOf.find(tap);
  if (it == w.macOf.end()) return "";
  auto mac = parseMac(it->second);
  return mac ? *mac : "";
}

// Why a rule of this tool for (tap, kind) is not the one wanted, or nothing when it is:
// the uplinks of `s`, the protocol, and on an in-rule `mac` (empty: no address match).
std::optional<std::string> notRight(const ChainRule& r, const TransitComment& c,
                                    const std::string& mac) {
  // The uplinks are not compared here: planSync() calls this only after madeByTool(), which has
  // already required them to match.
  if (r.protocol != (c.v6 ? "ip6" : "ip")) return "its protocol differs";
  if (!c.in || r.daddr == mac) return std::nullopt;
  if (r.daddr.empty()) return "it matches no MAC address";
  // Without an address to compare (a record of the previous format, a NIC listed without
  // one) a rule matching one is not known to be wrong, and one without would count floods.
  if (mac.empty()) return std::nullopt;
  return "its MAC address differs";
}

std::string handles(const std::vector<uint64_t>& hs) {
  std::string out;
  for (uint64_t h : hs) out += (out.empty() ? "" : ", ") + std::to_string(h);
  return out;
}

}  // namespace

// Returns the address in lower case, so that spellings of one address compare equal as text:
// "52:54:00:AB:CD:01" becomes "52:54:00:ab:cd:01". Colons must stand at indexes 2, 5, 8, 11 and
// 14, where i % 3 is 2.
Result<std::string> parseMac(std::string_view mac) {
  if (mac.size() != 17) return fail("is not six pairs of hex digits joined by \":\"");
  std::string out(mac);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool colon = i % 3 == 2;
    if (colon ? out[i] != ':' : text::hexValue(out[i]) < 0) {
      return fail("is not six pairs of hex digits joined by \":\"");
    }
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  // No NIC has these: an "ether daddr" match on one would count frames of many receivers
  // (the group bit of the first octet: multicast, broadcast too) or of none.
  if (out == "ff:ff:ff:ff:ff:ff") return fail("is the broadcast address");
  // out[1] is the low digit of the first octet and holds the group bit: "33:..." is refused (3 & 1
  // is 1), "52:..." passes (2 & 1 is 0). Broadcast has the bit too, so it is tested earlier to get
  // its own message.
  if ((text::hexValue(out[1]) & 1) != 0) return fail("is a multicast address");
  if (out == "00:00:00:00:00:00") return fail("is the all-zero address");
  return out;
}

Result<void> checkName(std::string_view name) {
  if (!text::validInterfaceName(name)) {
    return fail("not a valid interface name");
  }
  if (!std::all_of(name.begin(), name.end(), nftSafeChar)) {
    return fail("holds characters other than letters, digits, \".\", \"_\" and \"-\"");
  }
  return {};
}

// The tap's name becomes part of the rule comment, from which parseTransitComment() recovers it. A
// name outside the grammar would give a rule that a later run could not recognise, so it is
// refused before one is written.
Result<void> checkTapName(std::string_view tap) {
  if (auto named = checkName(tap); !named) return named;
  if (!transitTapName(tap))
    return fail("does not fit the rule comment grammar (tap<name>-<digits>)");
  return {};
}

// Inside single quotes nothing can be escaped, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string virshQuote(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each domiflist follows an echo of the marker and a number, by which cutSections() tells whose
// output is whose. The number is firstIndex plus the position in `domains`, not a position within
// the batch, so it stays distinct across batches. maxBytes must not be 0, as it is a divisor.
std::vector<std::string> interfaceBatches(const std::vector<std::string>& domains,
                                          std::string_view marker, size_t firstIndex,
                                          size_t maxBytes) {
  std::vector<std::string> cmds;
  size_t total = 0;
  for (size_t i = 0; i < domains.size(); ++i) {
    cmds.push_back(fmt::format("echo {} {};domiflist --domain {};", marker, firstIndex + i,
                               virshQuote(domains[i])));
    total += cmds.back().size();
  }
  // As few batches as the limit allows, of about equal size: they run side by side, so
  // the largest one sets the time.
  const size_t count = std::max<size_t>(1, (total + maxBytes - 1) / maxBytes);
  // With 250 bytes of commands and a limit of 100, count is (250 + 99) / 100 = 3 and target (250 +
  // 2) / 3 = 84. More batches than count can result: five commands of 60 bytes do not pair under
  // 100 and need five.
  const size_t target = (total + count - 1) / count;
  std::vector<std::string> batches;
  std::string cur;
  for (std::string& cmd : cmds) {
    // Commands are not split, so one longer than maxBytes still goes out, alone in its batch.
    // Testing `cur` for emptiness keeps an empty batch from being pushed ahead of it.
    if (!cur.empty() && (cur.size() >= target || cur.size() + cmd.size() > maxBytes))
      batches.push_back(std::move(cur)), cur.clear();
    cur += cmd;
  }
  if (!cur.empty()) batches.push_back(std::move(cur));
  return batches;
}

// Goes line by line: the marker, a blank and 3 make section 3 the current one, and other lines are
// appended to the current section with their line feeds. Text before the first marker is dropped.
// A section whose marker was not seen stays nullopt, while a marker with no lines after it gives
// an empty string, so the caller can tell the two apart.
std::vector<std::optional<std::string>> cutSections(std::string_view out, std::string_view marker,
                                                    size_t count) {
  std::vector<std::optional<std::string>> sections(count);
  std::optional<std::string>* current = nullptr;
  const std::string prefix = std::string(marker) + " ";
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl == std::string_view::npos ? out.size() : nl + 1);
    out.remove_prefix(line.size());
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    if (bare.starts_with(prefix)) {
      std::string_view digits = bare.substr(prefix.size());
      size_t index = 0;
      // Nine digits at most keep the index within 999999999, so a longer number cannot wrap round
      // to a valid one. A line that fails this test, or whose index is not below `count`, is kept
      // as ordinary output.
      bool ok = !digits.empty() && digits.size() < 10;
      for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (ok && index < count) {
        current = &sections[index];
        *current = std::string();
        continue;
      }
    }
    if (current != nullptr) (*current)->append(line);
  }
  return sections;
}

// An unreadable rule does not fail the listing; it is returned with `plain` false. Rules keep the
// order of the listing, which matters because the first of several rules with one comment is
// treated differently from the rest.
Result<std::vector<ChainRule>> decodeChain(std::string_view json) {
  auto parsed = json::parseTree(json);
  if (!parsed) return fail(parsed.error());
  const Node& top = *parsed;
  const Node* list = top.k == Kind::kObject ? member(top, "nftables") : nullptr;
  if (list == nullptr || list->k != Kind::kArray) {
    return fail("no \"nftables\" array in the listing");
  }
  std::vector<ChainRule> rules;
  for (const Node& element : list->items) {
    const Node* rule = element.k == Kind::kObject ? member(element, "rule") : nullptr;
    if (rule == nullptr || rule->k != Kind::kObject) continue;
    ChainRule r;
    if (const Node* h = member(*rule, "handle")) r.handle = integer(*h).value_or(0);
    if (const Node* c = member(*rule, "comment"); c != nullptr && c->k == Kind::kString) {
      r.comment = c->text;
    }
    const Node* expr = member(*rule, "expr");
    if (expr != nullptr && expr->k == Kind::kArray) {
      for (const Node& e : expr->items) {
        // An unreadable statement does not end the loop: the interfaces and protocol in the other
        // statements are still wanted by checkChain().
        if (!readStatement(e, r)) r.plain = false;
      }
    } else {
      r.plain = false;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// planSync() deletes only what passes here, so each test has to hold: readable statements, a
// comment that parses, the parts in the tool's own order, the tap alone on its side and exactly
// `uplinks` on the other. Uplinks are compared sorted, as the order of names in a set means
// nothing. Rules written for a different list of uplinks therefore do not pass.
bool madeByTool(const ChainRule& r, const std::vector<std::string>& uplinks) {
  if (!r.plain) return false;
  auto c = parseTransitComment(r.comment);
  if (!c || uplinks.empty()) return false;
  if (r.shape != kToolShape && !(c->in && r.shape == kToolInShape)) return false;
  const auto& tapSide = c->in ? r.oif : r.iif;
  const auto& upSide = c->in ? r.iif : r.oif;
  return tapSide == std::vector<std::string>{c->tap} && sorted(upSide) == sorted(uplinks);
}

// For tap "tapweb-0", in, IPv4, uplink "eth0" and a valid address it begins: meta protocol ip
// iifname "eth0" oifname "tapweb-0" ether daddr. An out-rule swaps the interfaces and leaves the
// address out. The order of the parts must stay the one madeByTool() expects, or later runs would
// not know the rules again. `uplinks` must hold at least one name.
std::string ruleBody(std::string_view tap, bool in, bool v6,
                     const std::vector<std::string>& uplinks, std::string_view mac) {
  std::string up;
  if (uplinks.size() == 1) {
    up = "\"" + uplinks.front() + "\"";
  } else {
    for (const auto& u : uplinks) up += (up.empty() ? "{ \"" : ", \"") + u + "\"";
    up += " }";
  }
  const std::string t = "\"" + std::string(tap) + "\"";
  // Only an address exactly as parseMac() gives it reaches the script.
  auto valid = parseMac(mac);
  const std::string daddr = in && valid && *valid == mac ? " ether daddr " + *valid : "";
  return fmt::format("meta protocol {} iifname {} oifname {}{} counter comment \"{}\"",
                     v6 ? "ip6" : "ip", in ? up : t, in ? t : up, daddr,
                     formatTransitComment({std::string(tap), in, v6}));
}

// The first listing of a tap decides its VM and MAC address, as emplace() leaves an existing entry
// alone. A repeat under the same VM is dropped silently; one under another VM goes to `twice` for
// the callers to report. `order` keeps the taps as first listed.
WantedTaps wantedTaps(const std::vector<DomainTap>& taps) {
  WantedTaps w;
  for (const auto& t : taps) {
    if (auto named = checkTapName(t.tap); !named) {
      w.refused.push_back({t, named.error()});
      continue;
    }
    auto [it, fresh] = w.vmOf.emplace(t.tap, t.vm);
    if (fresh) {
      w.order.push_back(t.tap);
      w.macOf.emplace(t.tap, t.mac);
    } else if (it->second != t.vm) {
      w.twice.push_back(t);
    }
  }
  return w;
}

// First sorts the existing rules into those that stay and those to delete, then adds the kinds
// each wanted tap still lacks. Without a `scope` all taps are handled; the tool's rules for taps
// outside a given scope are neither touched nor counted in plan.kept. `keepUnseen` spares the
// rules of taps absent from `taps`, which would otherwise be deleted as gone.
SyncPlan planSync(const std::vector<DomainTap>& taps, const std::vector<ChainRule>& rules,
                  bool chainExists, const Settings& s,
                  const std::optional<std::set<std::string>>& scope, bool keepUnseen) {
  SyncPlan plan;
  const WantedTaps w = wantedTaps(taps);
  const auto& [wanted, vmOf, macOf, refused, twice] = w;
  for (const auto& r : refused) {
    plan.notes.push_back(
        fmt::format("refused tap {} of VM {}: {}", quoted(r.tap.tap), quoted(r.tap.vm), r.why));
  }
  for (const auto& t : twice) {
    plan.notes.push_back(
        fmt::format("tap {} is listed under VMs {} and {}; it has one set of rules", t.tap,
                    quoted(vmOf.at(t.tap)), quoted(t.vm)));
  }
  auto inScope = [&](const std::string& tap) { return !scope || scope->contains(tap); };
  std::map<std::string, std::string> macFor;
  for (const std::string& tap : wanted) macFor[tap] = wantedMac(w, tap);
  // Said once the rules are known: an in-rule that stays may still match an address.
  auto noteMissingMac = [&](const std::string& tap, bool keptWithMac) {
    const std::string& given = w.macOf.at(tap);
    const std::string what = given.empty() ? "has no MAC address"
                                           : fmt::format("has MAC address {}, which {}",
                                                         quoted(given), parseMac(given).error());
    plan.notes.push_back(
        keptWithMac
            ? fmt::format("tap {} of VM {} {}; its in-rules that match an address stay as they "
                          "are",
                          tap, quoted(w.vmOf.at(tap)), what)
            : fmt::format("tap {} of VM {} {}; its in-rules match the tap alone, so frames the "
                          "bridge floods to every port count as its transit",
                          tap, quoted(w.vmOf.at(tap)), what));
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
      // A rule in another form that carries a transit comment is not deleted. The entry makes the
      // adding loop leave that comment alone, since a second rule with it would be a duplicate. Of
      // several such rules, the note names the first handle.
      heldByOther.emplace(r.comment, r.handle);
      continue;
    }
    if (!inScope(c->tap)) continue;
    // Say handles 5, 7 and 9 carry one comment and only 5 has a wrong address: 5 is deleted as not
    // wanted, 7 stays, 9 goes as a duplicate and nothing is added. This needs `satisfied` to take
    // in a comment only after notRight() has found nothing.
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
    for (const RuleKind k : kKinds) {
      const std::string comment = formatTransitComment({tap, k.in, k.v6});
      // A comment whose only rule was put on the delete list is in neither set, so the same script
      // adds the replacement, whose counter starts at zero.
      if (satisfied.contains(comment) || stuck.contains(comment)) continue;
      if (auto other = heldByOther.find(comment); other != heldByOther.end()) {
        plan.notes.push_back(
            fmt::format("left {} alone: rule handle {} carries it but was not made by this tool",
                        comment, other->second));
        continue;
      }
      adds.push_back(fmt::format("add rule bridge {} {} {}", s.table, s.chain,
                                 ruleBody(tap, k.in, k.v6, s.uplinks, macFor[tap])));
      plan.changes.push_back(fmt::format("added {} (VM {})", comment, quoted(vmOf.at(tap))));
    }
  }
  plan.added = adds.size();
  plan.deleted = deletes.size();
  // The table and chain are written only when there is a rule to put in them, so a plan without
  // changes has an empty script. The policy is accept, so the new chain itself drops no traffic.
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

// Looks at commented rules whoever wrote them, and one rule can give several findings. The order
// is fixed: refused names, shared taps, shared addresses, then the rules in chain order,
// duplicates, and missing rules last.
std::vector<Finding> checkChain(const std::vector<DomainTap>& taps,
                                const std::vector<ChainRule>& rules,
                                const std::vector<std::string>& uplinks) {
  std::vector<Finding> out;
  WantedTaps w = wantedTaps(taps);
  auto& [order, vmOf, macOf, refused, twice] = w;
  for (const auto& r : refused) {
    out.push_back(
        {"bad-name",
         fmt::format("bad-name: tap {} of VM {} {}", quoted(r.tap.tap), quoted(r.tap.vm), r.why),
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
                               t.tap, quoted(vmOf[t.tap]), quoted(t.vm), quoted(vmOf[t.tap])),
                   t.tap,
                   t.vm,
                   "",
                   {}});
  }
  // Maps an address to the first tap that has it. A third tap with the same address is reported
  // against that first one, so three taps give two findings.
  std::map<std::string, std::string> tapOfMac;
  for (const std::string& tap : order) {
    const std::string mac = wantedMac(w, tap);
    if (mac.empty()) continue;
    auto [first, fresh] = tapOfMac.emplace(mac, tap);
    if (fresh) continue;
    out.push_back(
        {"shared-mac",
         fmt::format("shared-mac: tap {} of VM {} and tap {} of VM {} have the same MAC "
                     "address {}; the bridge delivers its frames to one of them, and "
                     "both \"in\" rules count what it floods",
                     first->second, quoted(vmOf[first->second]), tap, quoted(vmOf[tap]), mac),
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
    // The map sorts its keys, so this list keeps the order of first appearance. Handles are
    // recorded before the comment is parsed, so any comment found on two rules is reported as a
    // duplicate.
    if (hs.empty()) commentOrder.push_back(r.comment);
    hs.push_back(r.handle);

    auto c = parseTransitComment(r.comment);
    if (!c) {
      std::string lower(r.comment);
      for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
      if (lower.find("transit") == std::string::npos) continue;  // not meant as one
      // The guess undoes capital letters, blanks at the ends and a trailing "-v4"; it is offered
      // only when the result parses.
      std::string guess(text::trimSpace(lower));
      if (guess.ends_with("-v4")) guess.resize(guess.size() - 3);
      std::string hint;
      if (parseTransitComment(guess)) hint = fmt::format(" (did you mean {}?)", quoted(guess));
      out.push_back({"near-miss",
                     fmt::format("near-miss: rule handle {} comment {} does not follow the "
                                 "grammar, so the exporter ignores it{}",
                                 r.handle, quoted(r.comment), hint),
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
    // In an out-rule `away` is the input side, which should be the tap alone, and `to` the output
    // side, which should hold uplinks. The tap found in `to`, or an uplink in `away`, means the
    // rule is turned round.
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
      // A turned rule does not come here, as its wrong-direction finding already says that its
      // sides are wrong. An empty `away` also differs from the tap and gets its own words, because
      // it matches every port.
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
      // With no valid address known, `mac` is empty and a rule that matches one is still reported.
      // planSync() does not delete a rule on that ground, so a sync leaves this finding standing.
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
        // Without a list of uplinks, only a name beginning with "tap" shows that a port is not
        // one. With uplinks {eth0}, an in-rule from {eth0, tapdb-1} leaves tapdb-1 in this list.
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
    // Asked only of a plain rule, since an unreadable statement may be the one that tests the
    // protocol. A protocol that was read and differs is reported below either way.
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
                               quoted(comment), handles(hs)),
                   c ? c->tap : "", "", comment, hs});
  }
  for (const std::string& tap : order) {
    for (const RuleKind k : kKinds) {
      const std::string comment = formatTransitComment({tap, k.in, k.v6});
      // Any rule with the comment counts as present, even one with findings above, so a wrong rule
      // is not reported as missing too. Taps with refused names are not in `order`, so no rules
      // are asked for them.
      if (byComment.contains(comment)) continue;
      out.push_back(
          {"missing",
           fmt::format("missing: tap {} of VM {} has no rule {}", tap, quoted(vmOf[tap]), comment),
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
  // The map puts the kinds in alphabetical order: two missing rules and a stale one give "3
  // findings: 2 missing, 1 stale (4 taps, 15 rules)".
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
