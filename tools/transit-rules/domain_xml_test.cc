#include "domain_xml.h"

#include <gtest/gtest.h>

namespace vux::transit {
namespace {

// Shaped as libvirt's live XML of a running domain (trimmed): taps and other devices,
// a target outside <interface>, entities in names.
const char* kLive = R"(<domain type='kvm' id='3'>
  <name>web &amp; db</name>
  <uuid>1b4e28ba-2fa1-11d2-883f-0016d3cca427</uuid>
  <devices>
    <disk type='file' device='disk'><target dev='vda' bus='virtio'/></disk>
    <interface type='bridge'>
      <mac address='52:54:00:6b:3c:58'/>
      <source bridge='br0'/>
      <target dev='tapab12-0'/>
      <model type='virtio'/>
      <alias name='net0'/>
    </interface>
    <interface type='network'><source network='default'/><target dev='vnet7'/></interface>
    <interface type='ethernet'><target dev='tapab12-1' managed='no'/></interface>
    <!-- <interface><target dev='tapcomment-0'/></interface> -->
  </devices>
</domain>
)";

TEST(DomainXml, TakesTheTapsOfTheInterfaces) {
  auto got = parseDomainXml(kLive);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->name, "web & db");
  EXPECT_EQ(got->taps, (std::vector<std::string>{"tapab12-0", "tapab12-1"}));

  auto none = parseDomainXml("<domain><name>x</name><devices/></domain>");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->taps.empty());
}

TEST(DomainXml, MalformedOrForeignInputIsAnError) {
  const char* bad[] = {
      "",
      "<domain><name>x</name><devices><interface><target dev='tap1-0'/></devices></domain>",
      "<domain><devices><interface><target dev='tap1-0'></interface></devices></domain>",
      "<domain>",
      "<network><name>default</name></network>",
      "<domain/><domain/>",
  };
  for (const char* xml : bad) {
    auto got = parseDomainXml(xml);
    EXPECT_FALSE(got.ok()) << xml;
    EXPECT_FALSE(got.error().empty()) << xml;
  }
  // An external entity is never fetched.
  auto ext = parseDomainXml(
      "<!DOCTYPE d [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><domain><name>&x;</name></domain>");
  EXPECT_TRUE(!ext || ext->name.find("root") == std::string::npos);
  auto cut = parseDomainXml("<domain><name>x</name>\n<devices>");
  EXPECT_TRUE(cut.error().starts_with("line 2: ")) << cut.error();
  // The first error names the cause, not its consequences.
  auto mismatch = parseDomainXml("<domain>\n<devices><interface></devices>\n</domain>");
  EXPECT_EQ(mismatch.error(),
            "line 2: Opening and ending tag mismatch: interface line 2 and devices");
}

}  // namespace
}  // namespace vux::transit
