/*
 * Checks the wording of the findings for uncounted interfaces and a missing chain, and which
 * interfaces of a domain's XML end up as uncounted. Outside names with line breaks are tried as
 * well, since each message has to stay on one line.
 */
#include "uncounted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain_xml.h"

namespace vux::transit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
  // goQuote turns the line break into a backslash and an n, so no real one may remain from either
  // name.
  EXPECT_THAT(uncountedLine({"evil\nVM", "vnet\n0"}), Not(HasSubstr("\n")));
  EXPECT_THAT(uncountedFindings({}), IsEmpty());
}

// Of the four interfaces only tapg-0 is a tap. vnet4 is reported by name, while a missing target
// and an empty dev both become "-", in document order.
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
  // Relies on the default settings, whose table and chain are the names expected below.
  Settings s;
  Finding f = noChainFinding(s);
  EXPECT_EQ(kindName(f.kind), "no-chain");
  EXPECT_THAT(f.message, HasSubstr("chain bridge vux_accounting forward does not exist"));
  EXPECT_THAT(f.message, HasSubstr("sync"));
}

}  // namespace
}  // namespace vux::transit
