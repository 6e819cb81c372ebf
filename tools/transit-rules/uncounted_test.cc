#include "uncounted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain_xml.h"

namespace vux::transit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kHead =
    " Interface   Type      Source    Model    MAC\n"
    "-------------------------------------------------------\n";

TEST(UncountedInterfaces, EveryRowNotNamedTap) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"only taps",
       std::string(kHead) + " tapweb1-0   bridge    br0   virtio   52:54:00:00:00:01\n",
       {}},
      {"libvirt's own names and none",
       std::string(kHead) + " vnet0       network   default   virtio   52:54:00:00:00:02\n" +
           " tapdb-0     bridge    br0       virtio   52:54:00:00:00:03\n" +
           " macvtap3    direct    eth0      virtio   52:54:00:00:00:04\n" +
           " -           user      -         virtio   52:54:00:00:00:05\n",
       {"vnet0", "macvtap3", "-"}},
      // The heading lines are never rows, whatever they hold; blank lines are skipped.
      {"headings and blanks", "vnet9 x\nvnet8 y\n\n   \n vif1.0 bridge br0 e1000 m\n", {"vif1.0"}},
      {"no interfaces", std::string(kHead), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uncountedInterfaces(c.table), c.want) << c.name;
}

TEST(UncountedInterfaces, FindingNamesTheVmAndTheInterfaceAndTheWayOut) {
  auto f = uncountedFindings({{"web 1", "vnet0"}, {"db", "-"}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(kindName(f[0].kind), "uncounted");
  EXPECT_EQ(f[0].vm, "web 1");
  EXPECT_EQ(f[0].tap, "vnet0");
  EXPECT_THAT(f[0].message, HasSubstr("VM \"web 1\" has interface \"vnet0\""));
  EXPECT_THAT(f[0].message, HasSubstr("<target dev='tap...'/>"));
  EXPECT_THAT(f[1].message, HasSubstr("an interface without a host device"));
  // A name from outside is quoted, so it cannot forge a line of its own.
  EXPECT_THAT(uncountedLine({"evil\nVM", "vnet\n0"}), HasSubstr("\"evil\\nVM\""));
  EXPECT_THAT(uncountedLine({"evil\nVM", "vnet\n0"}), Not(HasSubstr("\n")));
  EXPECT_THAT(uncountedFindings({}), IsEmpty());
}

TEST(UncountedInterfaces, DomainXmlNamesTheInterfacesItDoesNotCount) {
  auto d = parseDomainXml(R"(<domain><name>g</name><devices>
      <interface type='network'><mac address='52:54:00:00:00:01'/><target dev='vnet4'/></interface>
      <interface type='bridge'><mac address='52:54:00:00:00:02'/><target dev='tapg-0'/></interface>
      <interface type='user'><mac address='52:54:00:00:00:03'/></interface>
      <interface type='direct'><target dev=''/></interface>
    </devices></domain>)");
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->taps.size(), 1u);
  EXPECT_EQ(d->taps[0].tap, "tapg-0");
  EXPECT_THAT(d->uncounted, ElementsAre("vnet4", "-", "-"));
}

TEST(NoChain, NamesTheChainAndTheRepair) {
  Settings s;
  Finding f = noChainFinding(s);
  EXPECT_EQ(kindName(f.kind), "no-chain");
  EXPECT_THAT(f.message, HasSubstr("chain bridge vux_accounting forward does not exist"));
  EXPECT_THAT(f.message, HasSubstr("sync"));
}

}  // namespace
}  // namespace vux::transit
