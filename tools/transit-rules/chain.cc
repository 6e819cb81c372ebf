/*
 * Reads nft's JSON listing of a chain into rules, tells which of them this tool wrote, and
 * composes the text of new ones. Decoding walks the listing once; each statement of a rule either
 * fills fields of its ChainRule or marks the rule as not plain, and also leaves a word in its
 * shape in most cases. Recognition rests on those results together with the rule's comment, so the
 * text written here and the shapes accepted here must change together. Nothing is kept between
 * calls.
 */
#include "chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "counters/transit_comment.h"
#include "json/tree.h"
#include "taps.h"
#include "text/text.h"

namespace vux::transit {

namespace {

using json::Kind;
using json::member;
using json::Node;

// Works on the number's text as the listing spells it, not on a floating-point value, so large
// byte counts lose no digits.
std::optional<uint64_t> integer(const Node& v) {
  if (v.k != Kind::kNumber) return std::nullopt;
  return text::parseDecimal<uint64_t>(v.text);
}

// The right side of a match: one name, or an anonymous set of names.
std::optional<std::vector<std::string>> names(const Node& right) {
  if (right.k == Kind::kString) return std::vector<std::string>{right.text};
  if (right.k != Kind::kObject) return std::nullopt;
  const Node* set = member(right, "set");
  // An object with a second key beside "set" is refused, as its meaning would be lost in a plain
  // list of names.
  if (set == nullptr || set->k != Kind::kArray || right.members.size() != 1) return std::nullopt;
  std::vector<std::string> out;
  for (const Node& item : set->items) {
    // One item that is not a string refuses the whole set: a shortened list could pass for a match
    // on fewer names.
    if (item.k != Kind::kString) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// One statement of a rule; false when it is not one this tool writes.
bool readStatement(const Node& e, ChainRule& r) {
  if (e.k != Kind::kObject || e.members.size() != 1) return false;
  const auto& [name, value] = e.members.front();
  if (name == "counter") {
    // The shape grows before the checks, so a second counter still shows in it although the
    // statement is refused.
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
  // With empty sets refused here, an empty iif or oif below means that no such match was seen yet,
  // which is how a repeated one is caught.
  if (!values || values->empty()) return false;
  r.shape += (r.shape.empty() ? "" : " ") + key->text;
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

// Takes a copy, so the lists being compared keep their own order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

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
        // One refusal settles plain for good, but the loop goes on so that the other statements
        // still fill their fields and the shape.
        if (!readStatement(e, r)) r.plain = false;
      }
    } else {
      r.plain = false;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// For uplinks eth0 and eth1, an in-rule commented for tap1-0 needs oif to be just tap1-0 and iif
// to hold both uplinks, in either order. Without uplinks no rule is the tool's.
bool madeByTool(const ChainRule& r, const std::vector<std::string>& uplinks) {
  if (!r.plain) return false;
  auto c = parseTransitComment(r.comment);
  if (!c || uplinks.empty()) return false;
  // The shape with a destination address is accepted for in-rules only.
  if (r.shape != kToolShape && !(c->in && r.shape == kToolInShape)) return false;
  const auto& tapSide = c->in ? r.oif : r.iif;
  const auto& upSide = c->in ? r.iif : r.oif;
  return tapSide == std::vector<std::string>{c->tap} && sorted(upSide) == sorted(uplinks);
}

// Needs at least one uplink: the set's opening brace is written along with the first name.
std::string ruleBody(std::string_view tap, bool in, bool v6,
                     const std::vector<std::string>& uplinks, std::string_view mac) {
  std::string up;
  if (uplinks.size() == 1) {
    up = "\"" + uplinks.front() + "\"";
  } else {
    // For eth0 and eth1 this builds { "eth0", then adds , "eth1", and the line below closes the
    // brace.
    for (const auto& u : uplinks) up += (up.empty() ? "{ \"" : ", \"") + u + "\"";
    up += " }";
  }
  const std::string t = "\"" + std::string(tap) + "\"";
  // Only an address exactly as parseMac() gives it reaches the script.
  auto valid = parseMac(mac);
  const std::string daddr = in && valid && *valid == mac ? " ether daddr " + *valid : "";
  // The order of the matches must stay that of kToolShape and kToolInShape, or madeByTool() would
  // no longer know the rules written here.
  return fmt::format("meta protocol {} iifname {} oifname {}{} counter comment \"{}\"",
                     v6 ? "ip6" : "ip", in ? up : t, in ? t : up, daddr,
                     formatTransitComment({std::string(tap), in, v6}));
}

}  // namespace vux::transit
