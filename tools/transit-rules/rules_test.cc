#include "rules.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vux::transit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Has one uplink, the same that right() uses by default, so an unaltered right() rule counts as
// the tool's own in the Sync tests.
const Settings kSettings{"vux_accounting", "forward", {"uplink0"}};

// The MAC address of a test tap's NIC: valid, and each tap its own.
std::string macOf(const std::string& tap) {
  const size_t h = std::hash<std::string>{}(tap);
  return fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", h & 255, (h >> 8) & 255, (h >> 16) & 255);
}

// A tap of a running VM, with its NIC's MAC address.
DomainTap nic(const std::string& vm, const std::string& tap) { return {vm, tap, macOf(tap)}; }

// This tool's rule for (tap, in, v6) as the listing decoder gives it back; an in-rule
// matches the tap's MAC address.
ChainRule right(uint64_t handle, const std::string& tap, bool in, bool v6,
                const std::vector<std::string>& uplinks = {"uplink0"}) {
  ChainRule r;
  r.handle = handle;
  r.comment = tap + (in ? "-transit-in" : "-transit-out") + (v6 ? "-v6" : "");
  r.iif = in ? uplinks : std::vector<std::string>{tap};
  r.oif = in ? std::vector<std::string>{tap} : uplinks;
  r.protocol = v6 ? "ip6" : "ip";
  r.counter = true;
  r.daddr = in ? macOf(tap) : "";
  r.shape = std::string(in ? kToolInShape : kToolShape);
  return r;
}

// An in-rule as the previous version of this tool wrote it: no address match.
ChainRule withoutMac(ChainRule r) {
  r.daddr.clear();
  r.shape = std::string(kToolShape);
  return r;
}

// Uses the order in which planSync adds rules: the handles from firstHandle up are out, in, out-v6
// and in-v6. The Check cases rely on it when they change r[0] to r[3].
std::vector<ChainRule> fourRules(uint64_t firstHandle, const std::string& tap) {
  return {right(firstHandle, tap, false, false), right(firstHandle + 1, tap, true, false),
          right(firstHandle + 2, tap, false, true), right(firstHandle + 3, tap, true, true)};
}

TEST(Names, OnlyPlainInterfaceNamesReachAnNftScript) {
  struct Case {
    std::string name;
    bool nameOk, tapOk;
  };
  const Case cases[] = {
      {"tapab12-0", true, true},
      {"tapa.b_x-007", true, true},
      {"vnet0", true, false},
      {"tap0", true, false},
      {"tapa-b-0", true, false},
      {"tap0-0 ", false, false},
      {"tap\"x-0", false, false},
      {"tap'x-0", false, false},
      {"tap*-0", false, false},
      {"tap{a}-0", false, false},
      {"tap;x-0", false, false},
      {"tap$x-0", false, false},
      {"tap\\x-0", false, false},
      {"tap0-0\n", false, false},
      {"tap\xc3\xa9-0", false, false},
      {"tap0123456789a-0", false, false},  // 16 bytes
      {"tap012345678-0", true, true},
      {"", false, false},
      {"..", false, false},
      {"tap/x-0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkName(c.name).ok(), c.nameOk) << c.name;
    EXPECT_EQ(checkTapName(c.name).ok(), c.tapOk) << c.name;
  }
}

TEST(Names, OnlySixPairsOfHexDigitsAreAMacAddress) {
  EXPECT_EQ(parseMac("52:54:00:6b:3c:58").value(), "52:54:00:6b:3c:58");
  EXPECT_EQ(parseMac("52:54:00:6B:3C:5f").value(), "52:54:00:6b:3c:5f");
  const char* bad[] = {
      "",
      "52:54:00:6b:3c",
      "52:54:00:6b:3c:58:00",
      "52-54-00-6b-3c-58",
      "5254.006b.3c58",
      "52:54:00:6b:3c:5g",
      "5:254:00:6b:3c:58",
      "52:54:00:6b:3c:58 ",
      " 52:54:00:6b:3c:5",
      "52:54:00:6b:3c:\n8",
      "52:54:00:6b:3c\";}",
      "52:54:00:6b:3c:58\" counter; flush ruleset",
  };
  for (const char* mac : bad) {
    auto got = parseMac(mac);
    ASSERT_FALSE(got.ok()) << mac;
    EXPECT_EQ(got.error(), "is not six pairs of hex digits joined by \":\"") << mac;
  }
  // Well-formed, but no NIC's own: the match would count frames of many receivers or none.
  const std::pair<const char*, const char*> group[] = {
      {"ff:ff:ff:ff:ff:ff", "is the broadcast address"},
      {"FF:FF:FF:FF:FF:FF", "is the broadcast address"},
      {"01:00:5e:00:00:01", "is a multicast address"},
      {"33:33:00:00:00:01", "is a multicast address"},
      {"01:80:c2:00:00:00", "is a multicast address"},
      {"53:54:00:6b:3c:58", "is a multicast address"},
      {"00:00:00:00:00:00", "is the all-zero address"},
  };
  for (auto [mac, why] : group) {
    auto got = parseMac(mac);
    ASSERT_FALSE(got.ok()) << mac;
    EXPECT_EQ(got.error(), why) << mac;
    EXPECT_EQ(ruleBody("tap1-0", true, false, {"uplink0"}, mac).find("daddr"), std::string::npos);
  }
  // Locally administered unicast addresses (libvirt's 52:54:00 among them) are NICs' own.
  EXPECT_TRUE(parseMac("02:00:00:00:00:01").ok());
  EXPECT_TRUE(parseMac("00:00:00:00:00:01").ok());
}

TEST(Virsh, BatchesQuoteNamesAndCutBackIntoSections) {
  EXPECT_EQ(virshQuote("web 1"), "'web 1'");
  EXPECT_EQ(virshQuote("it's; x"), "'it'\\''s; x'");
  EXPECT_EQ(virshQuote("--domain=other"), "'--domain=other'");

  auto one = interfaceBatches({"a b", "c"}, "M", 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0],
            "echo M 0;domiflist --domain 'a b';"
            "echo M 1;domiflist --domain 'c';");
  // A small limit splits between domains, never inside one; indices run on.
  auto split = interfaceBatches({"a", "b", "c"}, "M", 5, 40);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_TRUE(split[2].starts_with("echo M 7;")) << split[2];
  // Batches of about equal size: five domains that need two strings go three and two,
  // not four and one.
  auto even = interfaceBatches({"a", "b", "c", "d", "e"}, "M", 0, 140);
  ASSERT_EQ(even.size(), 2u);
  EXPECT_TRUE(even[1].starts_with("echo M 3;")) << even[1];

  const std::string out =
      "junk before\nM 1\n Interface Type\n---\n tap1-0 x\n\nM 0\nM 2\n Interface\n---\n"
      "M 9\nM x\n";
  auto sections = cutSections(out, "M", 3);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0], "");  // a domain whose table failed: nothing after its marker
  EXPECT_EQ(sections[1], " Interface Type\n---\n tap1-0 x\n\n");
  EXPECT_EQ(sections[2], " Interface\n---\nM 9\nM x\n");  // unknown indices are text
  EXPECT_EQ(cutSections("", "M", 1)[0], std::nullopt);
}

// The listing as nft 1.0 prints it, with rules this tool wrote and others it must not touch.
TEST(Listing, DecodesRulesWithTheirMatchesAndHandles) {
  const std::string json = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
    {"chain": {"family": "bridge", "table": "vux_accounting", "name": "forward", "handle": 1}},
    {"rule": {"handle": 2, "comment": "tap1-0-transit-out", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "uplink0"}},
      {"counter": {"packets": 7, "bytes": 18446744073709551615}}]}},
    {"rule": {"handle": 4, "comment": "tap1-0-transit-in-v6", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip6"}},
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": {"set": ["up0", "up1"]}}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "tap1-0"}},
      {"counter": {"packets": 0, "bytes": 0}}]}},
    {"rule": {"handle": 5, "comment": "tap1-0-transit-in", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"counter": {"packets": 1, "bytes": 2}}]}},
    {"rule": {"handle": 6, "comment": "tap1-0-transit-out", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "uplink0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"match": {"op": "!=", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "10.0.0.1"}},
      {"counter": {"packets": 0, "bytes": 0}}]}},
    {"rule": {"handle": 7, "expr": [{"counter": "named"}]}},
    {"rule": {"handle": 8, "comment": "tap1-0-transit-out", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "uplink0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"counter": {"packets": 0, "bytes": 0}}, {"accept": null}]}},
    {"rule": {"handle": 9, "comment": "tap1-0-transit-out", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "up0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"counter": {"packets": 0, "bytes": 0}}]}},
    {"rule": {"handle": 10, "comment": "tap1-0-transit-in", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "uplink0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"payload": {"protocol": "ether", "field": "daddr"}}, "right": "52:54:00:6b:3c:58"}},
      {"counter": {"packets": 3, "bytes": 4}}]}},
    {"rule": {"handle": 11, "comment": "tap1-0-transit-out", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tap1-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "uplink0"}},
      {"match": {"op": "==", "left": {"payload": {"protocol": "ether", "field": "daddr"}}, "right": "52:54:00:6b:3c:58"}},
      {"counter": {"packets": 0, "bytes": 0}}]}},
    {"rule": {"handle": 12, "comment": "tap1-0-transit-in", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "uplink0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "tap1-0"}},
      {"match": {"op": "!=", "left": {"payload": {"protocol": "ether", "field": "daddr"}}, "right": "52:54:00:6b:3c:58"}},
      {"counter": {"packets": 0, "bytes": 0}}]}}]})";
  auto got = decodeChain(json);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 10u);
  const ChainRule& a = (*got)[0];
  EXPECT_EQ(a.handle, 2u);
  EXPECT_EQ(a.iif, std::vector<std::string>{"tap1-0"});
  EXPECT_EQ(a.oif, std::vector<std::string>{"uplink0"});
  EXPECT_EQ(a.protocol, "ip");
  EXPECT_EQ(a.bytes, UINT64_MAX);
  EXPECT_EQ(a.packets, 7u);
  EXPECT_EQ((*got)[1].iif, (std::vector<std::string>{"up0", "up1"}));
  EXPECT_EQ(a.shape, kToolShape);
  EXPECT_EQ((*got)[6].shape, "iifname oifname protocol counter");
  EXPECT_EQ((*got)[7].daddr, "52:54:00:6b:3c:58");
  EXPECT_EQ((*got)[7].shape, kToolInShape);
  EXPECT_TRUE((*got)[7].plain);
  EXPECT_FALSE((*got)[9].plain);  // "!=": counts every address but one
  // Made by this tool for these uplinks: exactly meta protocol, iifname, oifname and a
  // counter in that order, the comment's tap alone on its side, the uplinks on the other.
  // The seventh rule is the documented hand-written example: iifname first, never ours.
  // An in-rule may match the NIC's MAC address before the counter; an out-rule may not.
  auto ours = [&](const std::vector<std::string>& uplinks) {
    std::vector<bool> out;
    for (const auto& r : *got) out.push_back(madeByTool(r, uplinks));
    return out;
  };
  EXPECT_THAT(ours({"uplink0"}),
              ElementsAre(true, false, false, false, false, false, false, true, false, false));
  EXPECT_THAT(ours({"up1", "up0"}),
              ElementsAre(false, true, false, false, false, false, false, false, false, false));
  EXPECT_THAT(ours({"up0"}),
              ElementsAre(false, false, false, false, false, false, false, false, false, false));
  EXPECT_THAT(ours({}),
              ElementsAre(false, false, false, false, false, false, false, false, false, false));

  EXPECT_FALSE(decodeChain(""));
  EXPECT_EQ(decodeChain("[]").error(), "no \"nftables\" array in the listing");
  auto none = decodeChain(R"({"nftables": []})");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST(Rules, BodyNamesTapAndUplinksOnTheRightSides) {
  EXPECT_EQ(ruleBody("tap1-0", false, false, {"uplink0"}),
            "meta protocol ip iifname \"tap1-0\" oifname \"uplink0\" counter comment "
            "\"tap1-0-transit-out\"");
  EXPECT_EQ(ruleBody("tap1-0", true, true, {"up0", "up1"}),
            "meta protocol ip6 iifname { \"up0\", \"up1\" } oifname \"tap1-0\" counter comment "
            "\"tap1-0-transit-in-v6\"");
  // An in-rule matches the NIC's address as the destination; an out-rule never does, so
  // a guest that changes its own MAC is still billed for what it sends.
  const std::string mac = "52:54:00:6b:3c:58";
  EXPECT_EQ(ruleBody("tap1-0", true, false, {"uplink0"}, mac),
            "meta protocol ip iifname \"uplink0\" oifname \"tap1-0\" ether daddr 52:54:00:6b:3c:58 "
            "counter comment \"tap1-0-transit-in\"");
  EXPECT_EQ(ruleBody("tap1-0", false, true, {"uplink0"}, mac),
            ruleBody("tap1-0", false, true, {"uplink0"}));
  // Only an address as parseMac() gives it is ever written.
  for (const char* bad : {"52:54:00:6B:3C:58", "52:54:00:6b:3c:58 counter; flush ruleset"}) {
    EXPECT_EQ(ruleBody("tap1-0", true, false, {"uplink0"}, bad),
              ruleBody("tap1-0", true, false, {"uplink0"}))
        << bad;
  }
}

std::string add(const std::string& tap, bool in, bool v6, const std::string& mac) {
  return "add rule bridge vux_accounting forward " + ruleBody(tap, in, v6, {"uplink0"}, mac);
}
std::string add(const std::string& tap, bool in, bool v6) { return add(tap, in, v6, macOf(tap)); }
std::string del(uint64_t h) {
  return "delete rule bridge vux_accounting forward handle " + std::to_string(h);
}

// nft takes "delete rule ... handle 0" for every rule of the chain: a rule whose handle
// is missing or not a whole number from 1 up must never reach a delete, whatever it is.
TEST(Listing, ARuleWithoutAValidHandleIsNeverDeleted) {
  const std::string body = R"("comment": "tapgone-0-transit-out", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "protocol"}}, "right": "ip"}},
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tapgone-0"}},
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "uplink0"}},
      {"counter": {"packets": 1, "bytes": 2}}])";
  struct Case {
    std::string handle;  // the member as listed, "" for none
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {R"("handle": 0,)", 0},
      {R"("handle": -3,)", 0},
      {R"("handle": 2.5,)", 0},
      {R"("handle": 1e3,)", 0},
      {R"("handle": "7",)", 0},
      {R"("handle": null,)", 0},
      {R"("handle": 18446744073709551616,)", 0},
      {R"("handle": 18446744073709551615,)", UINT64_MAX},
      {R"("handle": 7,)", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto got = decodeChain(R"({"nftables": [{"rule": {)" + c.handle + body + "}}]}");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].handle, c.want);
    // Gone, duplicate and wrong: each would be deleted if it had a handle.
    std::vector<ChainRule> rules = {(*got)[0]};
    auto gone = planSync({nic("a", "tap1-0")}, rules, true, kSettings);
    auto dup = fourRules(10, "tapgone-0");
    dup.push_back((*got)[0]);
    auto twice = planSync({nic("a", "tapgone-0")}, dup, true, kSettings);
    ChainRule wrong = right(0, "tap1-0", true, false);
    wrong.handle = (*got)[0].handle;
    wrong.protocol = "ip6";
    auto fix = planSync({nic("a", "tap1-0")}, {wrong}, true, kSettings);
    if (c.want != 0) {
      EXPECT_EQ(gone.script.front(), del(c.want));
      EXPECT_EQ(twice.deleted, 1u);
      EXPECT_EQ(fix.deleted, 1u);
      continue;
    }
    for (const auto* plan : {&gone, &twice, &fix}) {
      EXPECT_EQ(plan->deleted, 0u);
      for (const auto& line : plan->script) EXPECT_FALSE(line.starts_with("delete")) << line;
    }
    EXPECT_THAT(gone.notes, ::testing::Contains(
                                "left tapgone-0-transit-out alone: tap tapgone-0 is gone, but the "
                                "listing gives it no valid handle, so it cannot be deleted"));
    // No second rule beside the one that stays: the daemon would count only the first.
    EXPECT_EQ(fix.added, 3u);
  }
}

TEST(Sync, FromEmptyCreatesTheChainAndFourRulesPerTap) {
  auto plan = planSync({nic("vm a", "tap1-0"), nic("vm b", "tap2-0")}, {}, false, kSettings);
  ASSERT_EQ(plan.script.size(), 10u);
  EXPECT_EQ(plan.script[0], "add table bridge vux_accounting");
  EXPECT_EQ(plan.script[1],
            "add chain bridge vux_accounting forward { type filter hook forward priority 0; "
            "policy accept; }");
  EXPECT_EQ(plan.script[2], add("tap1-0", false, false));
  EXPECT_EQ(plan.script[9], add("tap2-0", true, true));
  EXPECT_EQ(plan.added, 8u);
  EXPECT_EQ(plan.changes[0], "added tap1-0-transit-out (VM \"vm a\")");
  // No taps and no chain: nothing to create.
  EXPECT_THAT(planSync({}, {}, false, kSettings).script, IsEmpty());
}

TEST(Sync, KeepsRightRulesAndTouchesOnlyItsOwn) {
  auto rules = fourRules(10, "tap1-0");               // complete and right: kept, counters go on
  rules.push_back(right(20, "tap2-0", true, false));  // partial tap
  auto stale = fourRules(30, "tapgone-0");            // tap gone
  rules.insert(rules.end(), stale.begin(), stale.end());
  ChainRule foreign = right(40, "tapgone-0", false, false);
  foreign.plain = false;  // e.g. carries another statement: not this tool's
  rules.push_back(foreign);
  ChainRule noComment = right(41, "tap1-0", false, false);
  noComment.comment = "";
  rules.push_back(noComment);
  ChainRule dup = right(50, "tap1-0", false, false);  // duplicate of a right rule
  rules.push_back(dup);
  // Another uplink's rule (an operator's, or this tool's run with another -uplink): not ours.
  ChainRule wrongUplink = right(21, "tap2-0", false, false, {"old0"});
  rules.push_back(wrongUplink);
  ChainRule heldByOther = right(22, "tap2-0", false, true);
  heldByOther.oif.clear();  // an operator's rule without uplink match carries the comment
  heldByOther.shape = "protocol iifname counter";
  rules.push_back(heldByOther);
  ChainRule wrongProtocol = right(23, "tap2-0", true, true);  // ours, but counts IPv4
  wrongProtocol.protocol = "ip";
  rules.push_back(wrongProtocol);
  // Set-based, of a gone tap: its shape is ours, its tap side is not one tap.
  ChainRule setBased = right(24, "tapgone2-0", false, false);
  setBased.iif = {"tapgone2-0", "tapx-0"};
  rules.push_back(setBased);
  // The documented hand-written example for a gone tap: iifname first.
  ChainRule handWritten = right(25, "tapgone3-0", false, false);
  handWritten.shape = "iifname oifname protocol counter";
  rules.push_back(handWritten);

  auto plan = planSync({nic("a", "tap1-0"), nic("b", "tap2-0")}, rules, true, kSettings);
  EXPECT_THAT(plan.script, ElementsAre(del(30), del(31), del(32), del(33), del(50), del(23),
                                       add("tap2-0", true, true)));
  EXPECT_EQ(plan.kept, 5u);
  EXPECT_THAT(plan.notes,
              ElementsAre("left tap2-0-transit-out alone: rule handle 21 carries it but was "
                          "not made by this tool",
                          "left tap2-0-transit-out-v6 alone: rule handle 22 carries it but was "
                          "not made by this tool"));
  EXPECT_EQ(plan.changes[0], "deleted tapgone-0-transit-out (handle 30): tap tapgone-0 is gone");
  EXPECT_EQ(plan.changes[4], "deleted tap1-0-transit-out (handle 50): duplicate");
  EXPECT_EQ(plan.changes[5],
            "deleted tap2-0-transit-in-v6 (handle 23): not the rule wanted (its protocol differs)");

  // Applied, the next plan is empty: a sync with nothing to do changes nothing.
  std::vector<ChainRule> after = fourRules(10, "tap1-0");
  after.push_back(right(20, "tap2-0", true, false));
  after.push_back(wrongUplink);
  after.push_back(heldByOther);
  after.push_back(right(61, "tap2-0", true, true));
  after.push_back(setBased);
  after.push_back(handWritten);
  EXPECT_THAT(planSync({nic("a", "tap1-0"), nic("b", "tap2-0")}, after, true, kSettings).script,
              IsEmpty());
}

// When a domain's interfaces could not be read, its taps are unknown rather than gone.
TEST(Sync, UnseenTapsKeepTheirRulesWhenDiscoveryWasPartial) {
  auto rules = fourRules(10, "tapunseen-0");
  auto plan = planSync({nic("a", "tap1-0")}, rules, true, kSettings, std::nullopt, true);
  EXPECT_EQ(plan.deleted, 0u);
  EXPECT_EQ(plan.kept, 4u);
  EXPECT_EQ(plan.added, 4u);
}

TEST(Sync, RefusedNamesAreNamedAndTheRestGoesOn) {
  auto plan = planSync({{"a", "tap\"; flush ruleset; \"-0"},
                        {"b", "tap 1-0"},
                        nic("c", "tap3-0"),
                        nic("d", "tap3-0")},
                       {}, true, kSettings);
  EXPECT_EQ(plan.added, 4u);
  EXPECT_THAT(
      plan.notes,
      ElementsAre("refused tap \"tap\\\"; flush ruleset; \\\"-0\" of VM \"a\": not a valid "
                  "interface name",
                  "refused tap \"tap 1-0\" of VM \"b\": not a valid interface name",
                  "tap tap3-0 is listed under VMs \"c\" and \"d\"; it has one set of rules"));
}

TEST(Sync, HookScopeTouchesOnlyThatDomainsTaps) {
  auto rules = fourRules(10, "tapother-0");  // another domain's, not in the list given
  // Start: adds this domain's rules, leaves the others although they are "gone" here.
  auto start =
      planSync({nic("vm", "tap1-0")}, rules, true, kSettings, std::set<std::string>{"tap1-0"});
  EXPECT_EQ(start.added, 4u);
  EXPECT_EQ(start.deleted, 0u);
  // Stop: deletes only this domain's rules.
  auto mine = fourRules(20, "tap1-0");
  rules.insert(rules.end(), mine.begin(), mine.end());
  auto stop = planSync({}, rules, true, kSettings, std::set<std::string>{"tap1-0"});
  EXPECT_THAT(stop.script, ElementsAre(del(20), del(21), del(22), del(23)));
}

// In-rules match the NIC's MAC address, so a frame the bridge floods to every port (its
// destination not learnt) is billed to no bystander. Rules of the previous shape, or for
// another address, are replaced; a NIC without a valid address keeps in-rules without
// one, and a note says so. Out-rules never depend on the address.
TEST(Sync, InRulesMatchTheNicsMacAddress) {
  const std::string mac = macOf("tap1-0");
  auto rulesWith = [&](const std::string& daddr) {
    auto r = fourRules(1, "tap1-0");
    r[1].daddr = r[3].daddr = daddr;
    if (daddr.empty()) r[1] = withoutMac(r[1]), r[3] = withoutMac(r[3]);
    return r;
  };
  struct Case {
    std::string name;
    std::string listedMac;  // as virsh or the domain XML gave it
    std::vector<ChainRule> rules;
    std::string change;  // "": none; else the reason given for deleting rules 2 and 4
    std::string wantMac;
    std::string note;  // the one note wanted, "" for none
  };
  const std::string fallbackNote =
      "its in-rules match the tap alone, so frames the bridge floods to every port count as its "
      "transit";
  const std::string keptNote = "its in-rules that match an address stay as they are";
  const Case cases[] = {
      {"right with the MAC: kept", mac, rulesWith(mac), "", mac, ""},
      {"listed in capitals: the same address", "52:54:00:AB:CD:EF", rulesWith("52:54:00:ab:cd:ef"),
       "", "52:54:00:ab:cd:ef", ""},
      {"the previous shape is the tool's and replaced", mac, rulesWith(""),
       "not the rule wanted (it matches no MAC address)", mac, ""},
      {"another MAC (the NIC changed): replaced", mac, rulesWith("52:54:00:ff:ff:ff"),
       "not the rule wanted (its MAC address differs)", mac, ""},
      {"no MAC listed: rules without it are right", "", rulesWith(""), "", "",
       "tap tap1-0 of VM \"vm1\" has no MAC address; " + fallbackNote},
      // A record of the previous format (no MAC) or an invalid one gives no address to
      // compare: rules that match one stay, or they would count floods again.
      {"no MAC listed: rules with an address stay", "", rulesWith(mac), "", mac,
       "tap tap1-0 of VM \"vm1\" has no MAC address; " + keptNote},
      {"an invalid MAC: rules with an address stay", "52:54:00:6b:3c:5g", rulesWith(mac), "", mac,
       "tap tap1-0 of VM \"vm1\" has MAC address \"52:54:00:6b:3c:5g\", which is not six pairs "
       "of hex digits joined by \":\"; " +
           keptNote},
      {"an invalid MAC and no rules: in-rules without an address",
       "52:54:00:6b:3c:5g",
       {},
       "",
       "",
       "tap tap1-0 of VM \"vm1\" has MAC address \"52:54:00:6b:3c:5g\", which is not six pairs "
       "of hex digits joined by \":\"; " +
           fallbackNote},
      {"nft syntax in place of a MAC never reaches the script",
       "\" counter; flush ruleset",
       {},
       "",
       "",
       "tap tap1-0 of VM \"vm1\" has MAC address \"\\\" counter; flush ruleset\", which is "
       "not six pairs of hex digits joined by \":\"; " +
           fallbackNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = planSync({{"vm1", "tap1-0", c.listedMac}}, c.rules, true, kSettings);
    std::vector<std::string> script;
    if (c.rules.empty()) {
      for (auto [in, v6] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}})
        script.push_back(add("tap1-0", in, v6, c.wantMac));
    } else if (!c.change.empty()) {
      script = {del(2), del(4), add("tap1-0", true, false, c.wantMac),
                add("tap1-0", true, true, c.wantMac)};
      EXPECT_EQ(plan.changes[0], "deleted tap1-0-transit-in (handle 2): " + c.change);
    }
    EXPECT_EQ(plan.script, script);
    EXPECT_EQ(plan.notes,
              c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    // The out-rules stay whatever the address; once applied, nothing more to do.
    if (!c.rules.empty()) {
      EXPECT_EQ(plan.kept, c.change.empty() ? 4u : 2u);
    }
    auto after = planSync({{"vm1", "tap1-0", c.listedMac}}, rulesWith(c.wantMac), true, kSettings);
    EXPECT_THAT(after.script, IsEmpty());
    // Listed without an address, the rules that match one are left as they are too.
    after = planSync({{"vm1", "tap1-0", ""}}, rulesWith(c.wantMac), true, kSettings);
    EXPECT_THAT(after.script, IsEmpty());
  }
}

std::vector<std::string> kinds(const std::vector<Finding>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.emplace_back(kindName(x.kind));
  return out;
}

// One crafted rule set per kind of finding, each beside an otherwise clean chain.
TEST(Check, EachKindOfFinding) {
  const std::vector<DomainTap> taps = {nic("vm1", "tap1-0")};
  auto clean = fourRules(1, "tap1-0");
  struct Case {
    std::string name;
    std::vector<ChainRule> rules;
    std::vector<std::string> kinds;
    std::string message;
  };
  auto with = [&](auto change) {
    auto r = clean;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"clean", clean, {}, ""},
      {"missing",
       with([](auto& r) { r.pop_back(); }),
       {"missing"},
       "missing: tap tap1-0 of VM \"vm1\" has no rule tap1-0-transit-in-v6"},
      {"stale",
       with([](auto& r) { r.push_back(right(9, "tap9-0", false, false)); }),
       {"stale"},
       "stale: rule handle 9 tap9-0-transit-out counts tap tap9-0, which no running VM has"},
      {"duplicate",
       with([](auto& r) { r.push_back(right(9, "tap1-0", true, false)); }),
       {"duplicate"},
       "duplicate: comment \"tap1-0-transit-in\" is on rules handle 2, 9; the exporter counts "
       "only the first"},
      {"trailing blank",
       with([](auto& r) { r[3].comment += " "; }),
       {"near-miss", "missing"},
       "near-miss: rule handle 4 comment \"tap1-0-transit-in-v6 \" does not follow the grammar, "
       "so the exporter ignores it (did you mean \"tap1-0-transit-in-v6\"?)"},
      {"v4 suffix",
       with([](auto& r) { r[0].comment += "-v4"; }),
       {"near-miss", "missing"},
       "near-miss: rule handle 1 comment \"tap1-0-transit-out-v4\" does not follow the grammar, "
       "so the exporter ignores it (did you mean \"tap1-0-transit-out\"?)"},
      {"wrong direction",
       with([](auto& r) { std::swap(r[0].iif, r[0].oif); }),
       {"wrong-direction"},
       "wrong-direction: rule handle 1 tap1-0-transit-out counts traffic entering the tap "
       "(iifname uplink0, oifname tap1-0)"},
      {"wrong protocol",
       with([](auto& r) { r[2].protocol = "ip"; }),
       {"wrong-protocol"},
       "wrong-protocol: rule handle 3 tap1-0-transit-out-v6 matches meta protocol ip, not ip6"},
      // Rules the exporter reads whose matches count more, or other, than their comment says.
      {"all the VM's traffic",
       with([](auto& r) { r[0].oif.clear(); }),
       {"not-transit"},
       "not-transit: rule handle 1 tap1-0-transit-out matches no oifname, so it counts all the "
       "traffic the tap sends, to other VMs too, not only what leaves by an uplink"},
      {"traffic from other VMs",
       with([](auto& r) { r[1].iif.clear(); }),
       {"not-transit"},
       "not-transit: rule handle 2 tap1-0-transit-in matches no iifname, so it counts all the "
       "traffic the tap receives, from other VMs too, not only what comes in by an uplink"},
      {"to another VM",
       with([](auto& r) {
         r[0].oif = {"uplink0", "tap2-0"};
       }),
       {"not-transit"},
       "not-transit: rule handle 1 tap1-0-transit-out counts traffic to oifname tap2-0, which is "
       "not an uplink (-uplink uplink0)"},
      {"a set with another VM's tap",
       with([](auto& r) {
         r[0].iif = {"tap1-0", "tap2-0"};
       }),
       {"wrong-tap"},
       "wrong-tap: rule handle 1 tap1-0-transit-out counts the traffic of iifname tap1-0,tap2-0, "
       "not only of tap tap1-0"},
      {"a named set",
       with([](auto& r) { r[0].iif = {"@vmtaps"}; }),
       {"wrong-tap"},
       "wrong-tap: rule handle 1 tap1-0-transit-out counts the traffic of iifname @vmtaps, not "
       "only of tap tap1-0"},
      {"another VM's tap alone",
       with([](auto& r) { r[1].oif = {"tap2-0"}; }),
       {"wrong-tap"},
       "wrong-tap: rule handle 2 tap1-0-transit-in counts the traffic of oifname tap2-0, not only "
       "of tap tap1-0"},
      {"no tap match",
       with([](auto& r) { r[0].iif.clear(); }),
       {"wrong-tap"},
       "wrong-tap: rule handle 1 tap1-0-transit-out matches no iifname, so it counts the traffic "
       "of every port, not only of tap tap1-0"},
      {"no protocol",
       with([](auto& r) { r[3].protocol.clear(); }),
       {"wrong-protocol"},
       "wrong-protocol: rule handle 4 tap1-0-transit-in-v6 matches no meta protocol, so it counts "
       "every protocol, not only ip6"},
      {"a named set or an address match",
       with([](auto& r) { r[0].plain = false; }),
       {"unreadable"},
       "unreadable: rule handle 1 tap1-0-transit-out holds matches or statements other than "
       "iifname, oifname, meta protocol, a counter and, on an in-rule, ether daddr (a named set, "
       "an IP address, a verdict...): check cannot tell what it counts, yet the exporter counts "
       "it all as this tap's transit"},
      {"an address match on an out-rule",
       with([](auto& r) {
         r[2].daddr = macOf("tap1-0");
         r[2].shape = kToolInShape;
       }),
       {"unreadable"},
       ""},
      // The previous version's in-rules, and one for another address.
      {"in-rule without the VM's MAC address",
       with([](auto& r) { r[1] = withoutMac(r[1]); }),
       {"wrong-mac"},
       "wrong-mac: rule handle 2 tap1-0-transit-in matches no ether daddr, so frames the bridge "
       "floods to every port count as this VM's transit (its MAC address is " +
           macOf("tap1-0") + ")"},
      {"in-rule for another MAC address",
       with([](auto& r) { r[3].daddr = "52:54:00:ff:ff:ff"; }),
       {"wrong-mac"},
       "wrong-mac: rule handle 4 tap1-0-transit-in-v6 matches ether daddr 52:54:00:ff:ff:ff, not "
       "the VM's MAC address " +
           macOf("tap1-0") + ", so it counts frames meant for another address"},
      // Whoever wrote it: the documented hand-written shape that counts right is no finding,
      // with the MAC address or (as the example shows it) without.
      {"hand-written and right",
       with([](auto& r) {
         for (auto& x : r) x.shape = "iifname oifname protocol counter";
       }),
       {},
       ""},
      {"hand-written without the MAC address",
       with([](auto& r) {
         for (auto& x : r) x = withoutMac(x), x.shape = "iifname oifname protocol counter";
       }),
       {},
       ""},
  };
  for (const auto& c : cases) {
    auto got = checkChain(taps, c.rules, {"uplink0"});
    EXPECT_EQ(kinds(got), c.kinds) << c.name;
    if (!got.empty() && !c.message.empty()) {
      EXPECT_EQ(got[0].message, c.message) << c.name;
    }
  }
  // A VM whose interfaces could not be read is said first, by name; a rule of a tap no VM
  // read has may be its, so it is not called stale. Its other faults still count.
  auto unseen = with([](auto& r) {
    r.push_back(right(9, "tap9-0", false, false));
    r.push_back(right(10, "tap9-0", true, false));
    r.back().protocol = "ip6";
  });
  auto partial = checkChain(taps, unseen, {"uplink0"}, {"vm 2"});
  EXPECT_EQ(kinds(partial), (std::vector<std::string>{"unread", "wrong-protocol"}));
  EXPECT_EQ(partial[0].vm, "vm 2");
  EXPECT_EQ(partial[0].message,
            "unread: the interfaces of VM \"vm 2\" could not be read, so its rules are not "
            "checked and no rule is called stale");
  EXPECT_EQ(checkSummary(partial, 1, 6),
            "2 findings: 1 unread, 1 wrong-protocol (1 taps, 6 rules)");
  EXPECT_EQ(kinds(checkChain(taps, unseen, {"uplink0"})),
            (std::vector<std::string>{"stale", "stale", "wrong-protocol"}));
  // An uplink on the tap's side is wrong even where the tap is not named at all.
  auto up = clean;
  up[1].oif = {"uplink0"};
  EXPECT_EQ(kinds(checkChain(taps, up, {"uplink0"})), std::vector<std::string>{"wrong-direction"});
  // Without -uplink the direction cannot be told, but the tap's side lacks the tap.
  EXPECT_EQ(kinds(checkChain(taps, up, {})), std::vector<std::string>{"wrong-tap"});
  // Without -uplink another VM's tap on the uplink side is still not transit.
  auto toTap = clean;
  toTap[0].oif = {"tap2-0"};
  EXPECT_EQ(kinds(checkChain(taps, toTap, {})), std::vector<std::string>{"not-transit"});

  auto bad = checkChain({{"vm2", "vnet0"}}, {}, {});
  EXPECT_EQ(kinds(bad), std::vector<std::string>{"bad-name"});

  // One tap, or one MAC address, under two VMs: whatever the rules, a bill goes wrong.
  auto both = clean;
  auto second = fourRules(5, "tap2-0");
  both.insert(both.end(), second.begin(), second.end());
  auto sharedTap = checkChain({nic("vm1", "tap1-0"), nic("vm2", "tap1-0")}, clean, {"uplink0"});
  EXPECT_EQ(kinds(sharedTap), std::vector<std::string>{"shared-tap"});
  EXPECT_EQ(sharedTap[0].message,
            "shared-tap: tap tap1-0 is listed under VMs \"vm1\" and \"vm2\"; its transit is "
            "billed to \"vm1\" alone");
  for (const std::string& listed : {macOf("tap1-0"), std::string("52:54:00:AB:CD:EF")}) {
    second[1].daddr = second[3].daddr = parseMac(listed).value();
    both = clean;
    both.insert(both.end(), second.begin(), second.end());
    for (auto* r : {&both[1], &both[3]}) r->daddr = parseMac(listed).value();
    auto sharedMac =
        checkChain({{"vm1", "tap1-0", listed}, {"vm2", "tap2-0", listed}}, both, {"uplink0"});
    EXPECT_EQ(kinds(sharedMac), std::vector<std::string>{"shared-mac"}) << listed;
    EXPECT_EQ(sharedMac[0].message,
              "shared-mac: tap tap1-0 of VM \"vm1\" and tap tap2-0 of VM \"vm2\" have the same "
              "MAC address " +
                  parseMac(listed).value() +
                  "; the bridge delivers its frames to one of them, and both \"in\" rules count "
                  "what it floods");
  }

  // A NIC without a valid MAC address: in-rules without one are what sync makes, no
  // finding; one that matches an address cannot be right.
  for (const std::string mac : {"", "52:54:00:zz:00:01"}) {
    std::vector<ChainRule> fallback = clean;
    fallback[1] = withoutMac(fallback[1]);
    fallback[3] = withoutMac(fallback[3]);
    EXPECT_THAT(checkChain({{"vm1", "tap1-0", mac}}, fallback, {"uplink0"}), IsEmpty()) << mac;
    EXPECT_EQ(kinds(checkChain({{"vm1", "tap1-0", mac}}, clean, {"uplink0"})),
              (std::vector<std::string>{"wrong-mac", "wrong-mac"}))
        << mac;
  }
}

TEST(Check, SummaryAndJson) {
  std::vector<Finding> f = {{FindingKind::kStale, "m1", "tap9-0", "", "c", {9}},
                            {FindingKind::kMissing, "m2", "tap1-0", "vm", "c2", {}},
                            {FindingKind::kStale, "m3", "tap8-0", "", "c3", {8, 10}}};
  EXPECT_EQ(checkSummary(f, 1, 5), "3 findings: 1 missing, 2 stale (1 taps, 5 rules)");
  EXPECT_EQ(checkSummary({}, 2, 8), "no findings (2 taps, 8 rules)");
  // Bytes that are not UTF-8 reach the JSON escaped, never raw.
  EXPECT_NE(checkJson({{FindingKind::kBadName, "m", "tap\xff-0", "vm", "", {}}}, 1, 0)
                .find(R"("tap":"\"tap\\xff-0\"")"),
            std::string::npos);
  EXPECT_EQ(
      checkJson({f[2]}, 1, 2),
      R"({"findings":[{"kind":"stale","message":"m3","tap":"tap8-0","vm":"","comment":"c3",)"
      R"j("handles":[8,10]}],"taps":1,"rules":2,"summary":"1 finding: 1 stale (1 taps, 2 rules)"})j");
}

}  // namespace
}  // namespace vux::transit
