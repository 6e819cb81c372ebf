/*
 * Checks the collector at three depths: reading statistics and building samples on their own,
 * whole scrapes over a temporary statistics folder with a scripted nft, and a comparison with real
 * kernel and nft counters in a separate network namespace. The fixture tests write files and
 * tables first, then scrape and compare the samples as rendered text. Collectors made by the
 * fixture point at its tables and paths, so a later change to those shows in the next scrape. The
 * namespace test starts this same binary again, and an environment variable tells the inner run
 * from the outer one.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/toolkit/recording_sink.h"
#include "testing/toolkit/toolkit.h"

namespace vux {
namespace {

namespace fs = std::filesystem;

using testkit::RecordingSink;

// "family{name=value,...} value" with the labels as the sample carries them.
std::string render(const prom::Metric& m) {
  std::ostringstream s;
  s << m.desc->fqName() << "{";
  // The expectations rely on these coming sorted by name (account, direction, host, protocol, tap,
  // vm), not in the order the descriptors declare them.
  const prom::Labels labels = m.labels();
  for (size_t i = 0; i < labels.size(); ++i) {
    s << (i ? "," : "") << labels[i].name << "=" << labels[i].value;
  }
  // Fixed notation without decimals prints the whole number the double really holds, so rounding
  // becomes visible: a counter of 2^64-1 prints as 18446744073709551616.
  s << "} " << std::fixed;
  s.precision(0);
  s << m.value;
  return s.str();
}

// One rule object as in nft's JSON listing, cut down to its comment and one counter. The comment
// is pasted in as it is, so a caller that wants a backslash in a tap name has to pass it already
// escaped for JSON.
std::string listingRule(const std::string& comment, uint64_t bytes, uint64_t packets) {
  return R"({"rule": {"comment": ")" + comment + R"(", "expr": [{"counter": {"bytes": )" +
         std::to_string(bytes) + R"(, "packets": )" + std::to_string(packets) + "}}]}}";
}

// A statistics folder, an nft that prints a stored listing, and the two tables.
class CollectorFixture : public ::testing::Test {
 protected:
  // The program only prints listing.json, so a test changes the counters of the next scrape by
  // rewriting that file. The empty listing gives it something to print in tests that never set
  // one.
  void SetUp() override {
    fs::create_directories(dir_ / "net");
    nft_ = testkit::writeProgram(dir_ / "nft", "cat " + (dir_ / "listing.json").string());
    setListing({});
  }

  // Contents go in verbatim and only the named files are written, so a test provokes a read error
  // by leaving a file out or giving it text that is no number.
  void stats(const std::string& tap, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir_ / "net" / tap / "statistics");
    for (const auto& [name, content] : files) {
      std::ofstream(dir_ / "net" / tap / "statistics" / name) << content;
    }
  }
  // The arguments follow the kernel's names, and the published directions are the reverse:
  // stats4(tap, 1000, 10, 2000, 20) leads to 1000 bytes under "tx" and 2000 under "rx".
  void stats4(const std::string& tap, uint64_t rb, uint64_t rp, uint64_t tb, uint64_t tp) {
    stats(tap, {{"rx_bytes", std::to_string(rb) + "\n"},
                {"rx_packets", std::to_string(rp) + "\n"},
                {"tx_bytes", std::to_string(tb) + "\n"},
                {"tx_packets", std::to_string(tp) + "\n"}});
  }
  void setTaps(TapCache::List l) {
    // refresh() takes the list through the lambda held by taps_, so next_ has to be filled first.
    next_ = std::move(l);
    taps_.refresh();
  }
  void setListing(const std::vector<std::string>& rules) {
    std::string s = R"({"nftables": [)";
    for (size_t i = 0; i < rules.size(); ++i) s += (i ? ", " : "") + rules[i];
    // The temporary stream closes at the end of this statement, so the whole listing is on disk
    // before a scrape can run nft.
    std::ofstream(dir_ / "listing.json") << s << "]}";
  }
  // The collector holds plain pointers to taps_ and accounts_, so it must not be used after the
  // fixture is gone.
  std::shared_ptr<Collector> make(std::string host = "hv1") {
    return newCollector({.hostname = std::move(host),
                         .taps = &taps_,
                         .accounts = &accounts_,
                         .sysClassNet = (dir_ / "net").string(),
                         .nftProgram = nft_,
                         .indexNow = [root = (dir_ / "net").string()](std::string_view tap) {
                           // An index that cannot be read becomes 0, which replacedSince takes as
                           // unknown, so a tap without an ifindex file is still published.
                           const Result<uint64_t> index = readInterfaceIndex(tap, root);
                           return index.ok() ? *index : uint64_t{0};
                         }});
  }
  // Collects straight into a sink, so the samples stay in the order they were sent. An error sent
  // in place of a sample turns into an "ERR" line and makes the comparison fail visibly.
  std::vector<std::string> collect(std::string host = "hv1") {
    RecordingSink sink;
    make(std::move(host))->collect(sink);
    std::vector<std::string> out;
    for (const auto& s : sink.got()) out.push_back(s.ok() ? render(*s) : "ERR " + s.error());
    return out;
  }

  // Member order matters: dir_ refers into tmp_, and the lambda of taps_ reads next_, so tmp_ and
  // next_ have to be built before and destroyed after the members that use them.
  testkit::TempDir tmp_{"vux-collector"};
  const fs::path& dir_ = tmp_.path();
  std::string nft_;
  TapCache::List next_;
  TapCache taps_{[this] { return next_; }};
  AccountMapping accounts_;
};

using Strings = std::vector<std::string>;

TEST_F(CollectorFixture, TapPassSwapsDirectionsAndToleratesLateReadErrors) {
  stats4("tapa-0", 1000, 10, 2000, 20);
  // Once rx_bytes is readable, the later files only decide values: "oops" and the missing
  // tx_packets count as 0, and 2^64, one past the largest counter, is held at 2^64-1.
  stats("tapb-0", {{"rx_bytes", "5\n"},
                   {"rx_packets", "oops\n"},
                   {"tx_bytes", "18446744073709551616\n"}});  // tx_packets missing
  // Values past the 53 bits a double can hold exactly: 2^53+1 lies halfway between two doubles and
  // goes down to the even one, 9007199254740992, while 2^53+3 goes up to 9007199254740996.
  stats4("tapc-0", 9007199254740993ull, 9007199254740995ull, 18446744073709551615ull, 0);
  stats("tapd-0", {{"rx_bytes", "-1\n"}, {"rx_packets", "1\n"}});  // unusable rx_bytes
  // tapgone-0 has no statistics folder at all.
  setTaps({{"vm1", "tapa-0"},
           {"vm1", "tapgone-0"},
           {"vm2", "tapb-0"},
           {"vm3", "tapd-0"},
           {"vm3", "tapc-0"}});
  // With an entry for vm1 alone, the samples of vm2 and vm3 fall back to the account "unknown".
  accounts_.replace(std::make_shared<AccountTable>(AccountTable{{"vm1", "acme"}}));

  const std::string a = "account=acme,direction=", u = "account=unknown,direction=";
  EXPECT_EQ(collect(),
            (Strings{
                "vux_vm_bytes_total{" + a + "tx,host=hv1,tap=tapa-0,vm=vm1} 1000",
                "vux_vm_packets_total{" + a + "tx,host=hv1,tap=tapa-0,vm=vm1} 10",
                "vux_vm_bytes_total{" + a + "rx,host=hv1,tap=tapa-0,vm=vm1} 2000",
                "vux_vm_packets_total{" + a + "rx,host=hv1,tap=tapa-0,vm=vm1} 20",
                "vux_vm_bytes_total{" + u + "tx,host=hv1,tap=tapb-0,vm=vm2} 5",
                "vux_vm_packets_total{" + u + "tx,host=hv1,tap=tapb-0,vm=vm2} 0",
                "vux_vm_bytes_total{" + u + "rx,host=hv1,tap=tapb-0,vm=vm2} 18446744073709551616",
                "vux_vm_packets_total{" + u + "rx,host=hv1,tap=tapb-0,vm=vm2} 0",
                "vux_vm_bytes_total{" + u + "tx,host=hv1,tap=tapc-0,vm=vm3} 9007199254740992",
                "vux_vm_packets_total{" + u + "tx,host=hv1,tap=tapc-0,vm=vm3} 9007199254740996",
                "vux_vm_bytes_total{" + u + "rx,host=hv1,tap=tapc-0,vm=vm3} 18446744073709551616",
                "vux_vm_packets_total{" + u + "rx,host=hv1,tap=tapc-0,vm=vm3} 0",
            }));
}

// The reading half alone: one entry per record in list order; a tap is present exactly
// when its rx_bytes reads and parses, and its later files keep their defined values.
TEST_F(CollectorFixture, ReadTapStatsOneEntryPerRecord) {
  stats4("tapa-0", 1000, 10, 2000, 20);
  stats("tapb-0", {{"rx_bytes", "5\n"}, {"tx_bytes", "18446744073709551616\n"}});
  stats("tapd-0", {{"rx_bytes", "-1\n"}, {"rx_packets", "1\n"}});
  // The name "../net" climbs out of the root and has to come back as not present. The last record
  // repeats the first one: reading does not merge duplicates, that is left to the tap pass.
  const TapCache::List taps = {{"vm1", "tapa-0"}, {"vm1", "tapgone-0"}, {"vm2", "tapb-0"},
                               {"vm3", "tapd-0"}, {"vm3", "../net"},    {"vm1", "tapa-0"}};
  const auto got = readTapStats(taps, (dir_ / "net").string());
  ASSERT_EQ(got.size(), taps.size());
  const bool present[] = {true, false, true, false, false, true};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].present, present[i]) << i;
  EXPECT_EQ(got[0].rxBytes, 1000u);
  EXPECT_EQ(got[0].rxPackets, 10u);
  EXPECT_EQ(got[0].txBytes, 2000u);
  EXPECT_EQ(got[0].txPackets, 20u);
  EXPECT_EQ(got[2].rxBytes, 5u);
  // Neither packet file of tapb-0 was written, yet the tap stays present with counts of 0. Its
  // tx_bytes is still the integer 2^64-1 here; it becomes 2^64 only when a sample converts it to a
  // double.
  EXPECT_EQ(got[2].rxPackets, 0u);
  EXPECT_EQ(got[2].txBytes, 18446744073709551615ull);
  EXPECT_EQ(got[2].txPackets, 0u);
  EXPECT_EQ(got[5].txPackets, 20u);
  EXPECT_TRUE(readTapStats({}, (dir_ / "net").string()).empty());
  // A root that does not exist: nothing is present, nothing fails.
  for (const auto& s : readTapStats(taps, (dir_ / "nowhere").string())) EXPECT_FALSE(s.present);
}

// The building half alone, from hand-made counters: a tap's rules need not be adjacent,
// a tap without a VM between two known ones gives nothing, and each keeps its own labels.
TEST_F(CollectorFixture, TransitSamplesFromCountersLookUpEachTap) {
  setTaps({{"vm1", "tapa-0"}, {"vm2", "tapb-0"}});
  accounts_.replace(std::make_shared<AccountTable>(AccountTable{{"vm2", "beta"}}));
  // The fifth counter has the key of the first, tapa-0 with rx and v4, so its 9 and 9 must not
  // appear. The second one names a tap the cache does not know.
  const std::vector<NftCounter> transit = {
      {"tapa-0", "rx", "v4", 1, 2}, {"tapx-0", "rx", "v4", 3, 4}, {"tapb-0", "tx", "v6", 5, 6},
      {"tapa-0", "tx", "v4", 7, 8}, {"tapa-0", "rx", "v4", 9, 9},
  };
  RecordingSink sink;
  // No index reader is passed, so the check for replaced interfaces is off and only the tap and
  // account tables decide.
  make()->sendTransitSamples("hv1", transit, sink);
  std::vector<std::string> got;
  for (const auto& s : sink.got()) got.push_back(s.ok() ? render(*s) : "ERR " + s.error());
  const std::string t = "vux_vm_transit_", b = "bytes_total{", p = "packets_total{";
  EXPECT_EQ(got,
            (Strings{
                t + b + "account=unknown,direction=rx,host=hv1,protocol=v4,tap=tapa-0,vm=vm1} 1",
                t + p + "account=unknown,direction=rx,host=hv1,protocol=v4,tap=tapa-0,vm=vm1} 2",
                t + b + "account=beta,direction=tx,host=hv1,protocol=v6,tap=tapb-0,vm=vm2} 5",
                t + p + "account=beta,direction=tx,host=hv1,protocol=v6,tap=tapb-0,vm=vm2} 6",
                t + b + "account=unknown,direction=tx,host=hv1,protocol=v4,tap=tapa-0,vm=vm1} 7",
                t + p + "account=unknown,direction=tx,host=hv1,protocol=v4,tap=tapa-0,vm=vm1} 8",
            }));
}

TEST_F(CollectorFixture, TransitPassFirstKeyWinsAndNeedsAVM) {
  // Neither tap gets a statistics folder, so the tap pass sends nothing and the scrape below holds
  // transit samples alone.
  setTaps({{"vm1", "tapa-0"}, {"vm2", "tapb-0"}});
  accounts_.replace(std::make_shared<AccountTable>(AccountTable{{"vm2", "beta"}}));
  // The comment carries the whole key: "-transit-out" is traffic the VM sent and becomes tx,
  // "-transit-in" becomes rx, and without a "-v6" ending the protocol is v4.
  setListing({
      listingRule("tapa-0-transit-out", 100, 1),
      listingRule("tapa-0-transit-out", 50, 9),     // same key: dropped
      listingRule("tapz-0-transit-in", 7, 7),       // tap not in the cache: dropped
      listingRule("tapz-0-transit-in", 8, 8),       // its key is taken all the same
      listingRule("tapb-0-transit-in-v6", 300, 3),  // rx, v6
      listingRule("tapb-0-transit-in", 400, 4),     // another protocol: its own key
  });
  const std::string p = ",host=hv1,protocol=";
  EXPECT_EQ(
      collect(),
      (Strings{
          "vux_vm_transit_bytes_total{account=unknown,direction=tx" + p +
              "v4,tap=tapa-0,vm=vm1} 100",
          "vux_vm_transit_packets_total{account=unknown,direction=tx" + p +
              "v4,tap=tapa-0,vm=vm1} 1",
          "vux_vm_transit_bytes_total{account=beta,direction=rx" + p + "v6,tap=tapb-0,vm=vm2} 300",
          "vux_vm_transit_packets_total{account=beta,direction=rx" + p + "v6,tap=tapb-0,vm=vm2} 3",
          "vux_vm_transit_bytes_total{account=beta,direction=rx" + p + "v4,tap=tapb-0,vm=vm2} 400",
          "vux_vm_transit_packets_total{account=beta,direction=rx" + p + "v4,tap=tapb-0,vm=vm2} 4",
      }));
}

// A tap's name freed and given to another interface since discovery (another index now):
// neither its tap samples nor its transit samples are published, under its old VM or
// any, and a later rule with its key is shadowed as well. Where either index cannot be
// read the tap is published as before.
TEST_F(CollectorFixture, ATapReplacedSinceDiscoveryIsPublishedUnderNoVM) {
  // Writes the index a tap has at scrape time, while the third field in setTaps is the one
  // recorded at discovery. The stream does not create folders, so stats4 has to run first for the
  // same tap.
  auto ifindex = [&](const std::string& tap, const std::string& text) {
    std::ofstream(dir_ / "net" / tap / "ifindex") << text;
  };
  stats4("tapsame-0", 1, 1, 1, 1);
  ifindex("tapsame-0", "5\n");
  stats4("tapnew-0", 2, 2, 2, 2);
  ifindex("tapnew-0", "9\n");  // was 6 at discovery
  stats4("tapunknown-0", 3, 3, 3, 3);
  ifindex("tapunknown-0", "3\n");
  stats4("tapnoindex-0", 4, 4, 4, 4);  // no ifindex file now
  // Recorded index against the current one: 5 and 5 is the same interface, 6 and 9 is a replaced
  // one, and 0 against 3 or 8 against an unreadable file decides nothing. Only the tap of vm2 is
  // therefore left out.
  setTaps({{"vm1", "tapsame-0", 5},
           {"vm2", "tapnew-0", 6},
           {"vm3", "tapunknown-0", 0},
           {"vm4", "tapnoindex-0", 8}});
  setListing({listingRule("tapsame-0-transit-out", 10, 1),
              listingRule("tapnew-0-transit-out", 20, 2),
              listingRule("tapnew-0-transit-out", 21, 2), listingRule("tapnew-0-transit-in", 22, 2),
              listingRule("tapunknown-0-transit-in", 30, 3),
              listingRule("tapnoindex-0-transit-in", 40, 4)});
  Strings got = collect();
  Strings taps;
  for (const std::string& line : got) {
    const size_t at = line.find(",tap=");
    // Position 7 lies just past "vux_vm_", so the next underscore ends the first word of the
    // family: "vux_vm_bytes_total" shortens to "vux_vm_bytes", and both transit families to
    // "vux_vm_transit". The tap and vm labels are appended, without the closing brace.
    taps.push_back(line.substr(0, line.find('_', 7)) + line.substr(at, line.find('}') - at));
  }
  EXPECT_EQ(
      taps,
      (Strings{"vux_vm_bytes,tap=tapsame-0,vm=vm1", "vux_vm_packets,tap=tapsame-0,vm=vm1",
               "vux_vm_bytes,tap=tapsame-0,vm=vm1", "vux_vm_packets,tap=tapsame-0,vm=vm1",
               "vux_vm_bytes,tap=tapunknown-0,vm=vm3", "vux_vm_packets,tap=tapunknown-0,vm=vm3",
               "vux_vm_bytes,tap=tapunknown-0,vm=vm3", "vux_vm_packets,tap=tapunknown-0,vm=vm3",
               "vux_vm_bytes,tap=tapnoindex-0,vm=vm4", "vux_vm_packets,tap=tapnoindex-0,vm=vm4",
               "vux_vm_bytes,tap=tapnoindex-0,vm=vm4", "vux_vm_packets,tap=tapnoindex-0,vm=vm4",
               "vux_vm_transit,tap=tapsame-0,vm=vm1", "vux_vm_transit,tap=tapsame-0,vm=vm1",
               "vux_vm_transit,tap=tapunknown-0,vm=vm3", "vux_vm_transit,tap=tapunknown-0,vm=vm3",
               "vux_vm_transit,tap=tapnoindex-0,vm=vm4", "vux_vm_transit,tap=tapnoindex-0,vm=vm4"}))
      << ::testing::PrintToString(got);
  // Once the next discovery names its VM with its new index, it is published again: four
  // tap samples and two transit keys.
  setTaps({{"vm1", "tapsame-0", 5}, {"vm5", "tapnew-0", 9}});
  // The files and the listing are the same as before; only the recorded index has changed, from 6
  // to 9.
  got = collect();
  // Each transit key sends a bytes and a packets sample, so the total is 4 + 2 * 2 = 8. The second
  // "-transit-out" rule adds nothing, because the first one holds its key.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) {
                            return l.find("tap=tapnew-0,vm=vm5}") != std::string::npos;
                          }),
            8)
      << ::testing::PrintToString(got);
}

TEST_F(CollectorFixture, DescriptorsAndRegistration) {
  auto c = make();
  std::vector<prom::DescPtr> descs;
  c->describe(descs);
  ASSERT_EQ(descs.size(), 4u);
  const std::vector<std::string> tapL = {"host", "tap", "vm", "account", "direction"};
  auto transitL = tapL;
  transitL.push_back("protocol");
  struct Want {
    std::string name, help;
    std::vector<std::string> labels;
  };
  const Want want[] = {
      {"vux_vm_bytes_total", "Total bytes through VM tap interface (all traffic)", tapL},
      {"vux_vm_packets_total", "Total packets through VM tap interface (all traffic)", tapL},
      {"vux_vm_transit_bytes_total",
       "Transit bytes through VM tap interface (internet-only, excludes internal)", transitL},
      {"vux_vm_transit_packets_total",
       "Transit packets through VM tap interface (internet-only, excludes internal)", transitL},
  };
  // Compared by position, so the order in which describe() lists the families is checked too.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(descs[i]->fqName(), want[i].name);
    EXPECT_EQ(descs[i]->help(), want[i].help);
    EXPECT_EQ(descs[i]->variableLabels(), want[i].labels);
    EXPECT_TRUE(descs[i]->constLabels().empty());
    EXPECT_TRUE(descs[i]->validity().ok()) << descs[i]->validity().error();
  }
  prom::Registry reg;
  EXPECT_TRUE(reg.registerCollector(c).ok());
  // This is a different object with equal descriptors, so the refusal cannot rest on the
  // collector's identity.
  EXPECT_EQ(reg.registerCollector(make()).error(),
            "duplicate metrics collector registration attempted");
}

// A tap record whose samples would repeat an earlier one's label values is skipped, so
// one duplicate in the tap list cannot fail every scrape; the first record stands.
TEST_F(CollectorFixture, DuplicateLabelValuesKeepTheFirstRecord) {
  stats4("tapa-0", 1, 2, 3, 4);
  stats4("tap\xff-0", 5, 6, 7, 8);
  stats4("tap\\xff-0", 9, 10, 11, 12);  // the literal text, which prints alike
  // Both rules print as the same tap and so share one key: at most one of them is published. In
  // the first two cases the cache knows neither raw name, and the listing adds no samples.
  setListing({listingRule("tap\xff-0-transit-in", 20, 2),
              listingRule("tap\\\\xff-0-transit-in", 30, 3)});  // JSON-escaped backslash
  struct Case {
    const char* name;
    TapCache::List taps;
    size_t samples;
    std::string firstBytes;  // the tx bytes sample of the record that must stand
  };
  // The last two cases expect the same label text, so only the value tells which record was kept:
  // 5 was written for the raw byte, 9 for the literal backslash.
  const Case cases[] = {
      {"same tap under two VMs is no duplicate", {{"vm1", "tapa-0"}, {"vm2", "tapa-0"}}, 8, ""},
      {"same tap and VM twice",
       {{"vm1", "tapa-0"}, {"vm1", "tapa-0"}},
       4,
       "vux_vm_bytes_total{account=unknown,direction=tx,host=hv1,tap=tapa-0,vm=vm1} 1"},
      {"raw byte first",
       {{"vm1", "tap\xff-0"}, {"vm1", "tap\\xff-0"}},
       6,
       R"(vux_vm_bytes_total{account=unknown,direction=tx,host=hv1,tap=tap\xff-0,vm=vm1} 5)"},
      {"literal text first",
       {{"vm1", "tap\\xff-0"}, {"vm1", "tap\xff-0"}},
       6,
       R"(vux_vm_bytes_total{account=unknown,direction=tx,host=hv1,tap=tap\xff-0,vm=vm1} 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTaps(c.taps);
    // The scrape goes through a registry because that is where samples with repeated label values
    // would turn into errors.
    prom::Registry reg;
    ASSERT_TRUE(reg.registerCollector(make()).ok());
    auto g = reg.gather();
    EXPECT_TRUE(g.errors.empty()) << g.errors[0];
    std::vector<std::string> got;
    for (const auto& f : g.families) {
      for (const auto& m : f.metrics) got.push_back(render(m));
    }
    // Four tap samples per distinct record, plus one transit pair for a tap that prints
    // as tap\xff-0, whichever raw spelling the VM lookup finds.
    EXPECT_EQ(got.size(), c.samples) << ::testing::PrintToString(got);
    if (!c.firstBytes.empty()) {
      EXPECT_NE(std::find(got.begin(), got.end(), c.firstBytes), got.end())
          << ::testing::PrintToString(got);
    }
  }
}

TEST_F(CollectorFixture, NothingToPublishLeavesTheFamiliesOut) {
  // Rewriting the script keeps its file mode; now it fails instead of printing a listing. A failed
  // listing counts as an empty one, and with no taps set the tap pass is empty as well, so
  // gather() reports neither errors nor families.
  std::ofstream(nft_) << "#!/bin/sh\nexit 1\n";
  prom::Registry reg;
  ASSERT_TRUE(reg.registerCollector(make()).ok());
  auto g = reg.gather();
  EXPECT_TRUE(g.errors.empty());
  EXPECT_TRUE(g.families.empty());
}

TEST_F(CollectorFixture, InvalidUTF8LabelsAreEscapedNotFatal) {
  // virsh may report any bytes as a domain name, and the host name is the kernel's.
  stats4("tap\xff-0", 1, 2, 3, 4);
  stats4("tap\xfe-0", 5, 6, 7, 8);
  // The names are broken in different ways: \xc3 starts a two-byte character that never ends, \xff
  // and \xfe occur nowhere in UTF-8, and the host's \x80 is a continuation byte with nothing
  // before it.
  setTaps({{"vm\xc3", "tap\xff-0"}, {"vm\xc3", "tap\xfe-0"}});
  // The key is the raw VM name, since the account is looked up before anything is escaped; the
  // printed form would not be found.
  accounts_.replace(std::make_shared<AccountTable>(AccountTable{{"vm\xc3", "acc\xe2\x82"}}));
  setListing({listingRule("tap\xff-0-transit-in", 9, 1)});
  prom::Registry reg;
  ASSERT_TRUE(reg.registerCollector(make("hv\x80")).ok());
  auto g = reg.gather();
  ASSERT_TRUE(g.errors.empty()) << g.errors[0];
  // Unlike a direct collect(), gather() returns the samples grouped by family and ordered by label
  // values, which puts rx before tx and \xfe before \xff.
  std::vector<std::string> got;
  for (const auto& f : g.families) {
    for (const auto& m : f.metrics) got.push_back(render(m));
  }
  // Distinct raw taps stay distinct series; valid text around the bad bytes is kept.
  EXPECT_EQ(
      got,
      (Strings{
          R"(vux_vm_bytes_total{account=acc\xe2\x82,direction=rx,host=hv\x80,tap=tap\xfe-0,vm=vm\xc3} 7)",
          R"(vux_vm_bytes_total{account=acc\xe2\x82,direction=rx,host=hv\x80,tap=tap\xff-0,vm=vm\xc3} 3)",
          R"(vux_vm_bytes_total{account=acc\xe2\x82,direction=tx,host=hv\x80,tap=tap\xfe-0,vm=vm\xc3} 5)",
          R"(vux_vm_bytes_total{account=acc\xe2\x82,direction=tx,host=hv\x80,tap=tap\xff-0,vm=vm\xc3} 1)",
          R"(vux_vm_packets_total{account=acc\xe2\x82,direction=rx,host=hv\x80,tap=tap\xfe-0,vm=vm\xc3} 8)",
          R"(vux_vm_packets_total{account=acc\xe2\x82,direction=rx,host=hv\x80,tap=tap\xff-0,vm=vm\xc3} 4)",
          R"(vux_vm_packets_total{account=acc\xe2\x82,direction=tx,host=hv\x80,tap=tap\xfe-0,vm=vm\xc3} 6)",
          R"(vux_vm_packets_total{account=acc\xe2\x82,direction=tx,host=hv\x80,tap=tap\xff-0,vm=vm\xc3} 2)",
          R"(vux_vm_transit_bytes_total{account=acc\xe2\x82,direction=rx,host=hv\x80,protocol=v4,tap=tap\xff-0,vm=vm\xc3} 9)",
          R"(vux_vm_transit_packets_total{account=acc\xe2\x82,direction=rx,host=hv\x80,protocol=v4,tap=tap\xff-0,vm=vm\xc3} 1)",
      }));
}

TEST(LabelText, ValidTextUnchangedBadBytesEscaped) {
  struct Case {
    std::string in, want;
  };
  // Escaping works byte by byte, not per broken character: "\xe2\x82", a three-byte character cut
  // short, becomes two escapes, eight characters in all.
  const Case cases[] = {
      {"vm-é€😀", "vm-é€😀"},
      {"", ""},
      {"a\xffz", "a\\xffz"},
      {"\xc3", "\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(labelText(c.in), c.want) << c.in;
}

// The namespace host: real tap interfaces with kernel counters and a real accounting
// chain, built by testing/nshost/nshost.py. The outer test runs this binary again inside
// it; the inner test does the comparison there.
std::string runCapture(const std::string& cmd, int* status) {
  // The command runs in a shell and only its standard output is captured, so callers that want
  // error messages add "2>&1". The status is what pclose returns, 0 for a clean exit, or -1 when
  // the command could not be started.
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // The pipe is read to its end before pclose waits, otherwise a child with much output could
  // block on a full pipe and never exit.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = pclose(f);
  return out;
}

TEST(CollectorNsHost, SamplesEqualKernelAndNftOnARealHost) {
  // The variable decides which of the two namespace tests runs, and skipping here keeps the inner
  // run from starting yet another one.
  if (getenv("VUX_COLLECTOR_INNER") != nullptr) GTEST_SKIP() << "inner run";
  int status = 0;
  // A trial with a command that does nothing: a machine that refuses these namespaces skips the
  // test instead of failing it.
  runCapture("unshare -rnm true 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "user and network namespaces unavailable";
  // Resolved in this process, because in a child the same link would name the child's own program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out =
      runCapture(std::string(VUX_NSHOST) + " -n 4 -t 3 -c 2 -- env VUX_COLLECTOR_INNER=1 " + self +
                     " --gtest_filter=CollectorNsHostInner.* 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  // A skipped inner test also exits with 0, so the status alone would not show that the comparison
  // took place; the count of passed tests does.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// What the kernel and nft say right now, as the samples the collector should send.
Strings expectedSamples(const Strings& taps, const Strings& vms,
                        const std::map<std::string, std::string>& account, int* traffic) {
  // The lines are built from the counters' decimal text, without a double in between. They equal
  // what render() prints as long as the counts are small enough for a double to hold exactly.
  Strings want;
  *traffic = 0;
  auto readStat = [](const std::string& tap, const char* name) {
    std::ifstream in("/sys/class/net/" + tap + "/statistics/" + name);
    std::string v;
    in >> v;
    return v;
  };
  auto acct = [&](const std::string& vm) {
    auto it = account.find(vm);
    return it == account.end() ? std::string("unknown") : it->second;
  };
  for (size_t i = 0; i < taps.size(); ++i) {
    const std::string l = "account=" + acct(vms[i]) + ",direction=";
    const std::string r = ",host=nshost,tap=" + taps[i] + ",vm=" + vms[i] + "} ";
    want.push_back("vux_vm_bytes_total{" + l + "tx" + r + readStat(taps[i], "rx_bytes"));
    want.push_back("vux_vm_packets_total{" + l + "tx" + r + readStat(taps[i], "rx_packets"));
    want.push_back("vux_vm_bytes_total{" + l + "rx" + r + readStat(taps[i], "tx_bytes"));
    want.push_back("vux_vm_packets_total{" + l + "rx" + r + readStat(taps[i], "tx_packets"));
  }
  // The chain as nft itself reports it, read by a decoder of its own.
  int status = 0;
  // The pattern takes the comment apart on its own terms: "tapa-0-transit-in-v6" prints as tapa-0,
  // rx, v6. A rule with a comment of another form stops the script with an error instead of being
  // passed over.
  const std::string rules = runCapture(
      "nft -j list chain bridge vux_accounting forward | /usr/bin/python3 -c '"
      "import json, re, sys\n"
      "for e in json.load(sys.stdin)[\"nftables\"]:\n"
      "  r = e.get(\"rule\")\n"
      "  if not r: continue\n"
      "  m = re.fullmatch(r\"(tap[^-]+-[0-9]+)-transit-(out|in)(-v6)?\", r[\"comment\"])\n"
      "  c = [x[\"counter\"] for x in r[\"expr\"] if \"counter\" in x][-1]\n"
      "  print(m[1], \"rx\" if m[2] == \"in\" else \"tx\", \"v6\" if m[3] else \"v4\","
      " c[\"bytes\"], c[\"packets\"])\n"
      "'",
      &status);
  // A pipeline reports the status of its last command. An nft that prints nothing is noticed all
  // the same, since the JSON parser rejects empty input.
  EXPECT_EQ(status, 0) << rules;
  std::istringstream in(rules);
  std::string tap, dir, proto, bytes, packets;
  while (in >> tap >> dir >> proto >> bytes >> packets) {
    const auto at = std::find(taps.begin(), taps.end(), tap) - taps.begin();
    // For a tap that is not in the list the index equals the size, and at() throws rather than
    // letting the rule go under a wrong VM.
    const std::string& vm = vms.at(static_cast<size_t>(at));
    const std::string labels = "{account=" + acct(vm) + ",direction=" + dir +
                               ",host=nshost,protocol=" + proto + ",tap=" + tap + ",vm=" + vm +
                               "} ";
    want.push_back("vux_vm_transit_bytes_total" + labels + bytes);
    want.push_back("vux_vm_transit_packets_total" + labels + packets);
    // Counts the rules that saw bytes, so the caller can tell a real comparison from one of zeros
    // only.
    if (bytes != "0") ++*traffic;
  }
  return want;
}

TEST(CollectorNsHostInner, SamplesEqualKernelAndNft) {
  if (getenv("VUX_COLLECTOR_INNER") == nullptr) GTEST_SKIP() << "runs inside nshost only";
  Strings taps, vms;
  // Two lists separated by white space and matched by position: the first tap belongs to the first
  // VM, and so on, which is why their sizes must agree.
  std::istringstream ts(getenv("VUX_NSHOST_TAPS")), vs(getenv("VUX_NSHOST_VMS"));
  for (std::string t; ts >> t;) taps.push_back(t);
  for (std::string v; vs >> v;) vms.push_back(v);
  ASSERT_EQ(taps.size(), vms.size());
  ASSERT_GE(taps.size(), 2u);

  TapCache::List mappings;
  for (size_t i = 0; i < taps.size(); ++i) mappings.push_back({vms[i], taps[i]});
  TapCache cache([&] { return mappings; });
  cache.refresh();
  // Only the first VM gets an account, which leaves any other VM to the "unknown" fallback.
  const std::map<std::string, std::string> account = {{vms[0], "acme"}};
  AccountMapping accounts;
  accounts.replace(std::make_shared<AccountTable>(account.begin(), account.end()));
  // The statistics folder, the nft program and the index reader keep their defaults, so this
  // scrape reads the real ones of the namespace.
  auto c = newCollector({.hostname = "nshost", .taps = &cache, .accounts = &accounts});

  // Guests may still send the odd neighbour message: compare at a moment when the
  // counters read the same before and after the collection.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int traffic = 0;
    Strings before = expectedSamples(taps, vms, account, &traffic);
    RecordingSink sink;
    c->collect(sink);
    int ignored = 0;
    Strings after = expectedSamples(taps, vms, account, &ignored);
    if (before != after) {
      // With 50 attempts and 200 ms between them, the test waits about 10 seconds in total before
      // it gives up.
      usleep(200'000);
      continue;
    }
    Strings got;
    for (const auto& s : sink.got()) got.push_back(s.ok() ? render(*s) : s.error());
    // Sorting both sides takes the sending order out of this comparison; the fixture tests check
    // that order.
    std::sort(got.begin(), got.end());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(got, before);
    // Twelve per tap: four interface samples, plus bytes and packets for each of four rules, in
    // and out for v4 and v6.
    EXPECT_EQ(got.size(), taps.size() * 12);
    EXPECT_GT(traffic, 0) << "no transit traffic was generated";
    return;
  }
  FAIL() << "the counters never stood still";
}

}  // namespace
}  // namespace vux
