#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/discovery.h"
#include "text/text.h"

namespace vux {
namespace {

using Names = std::vector<std::string>;

TEST(ParseDomainListTest, TrimsNamesAndSkipsEmptyLines) {
  const std::string over(text::kMaxLine + 1, 'v');
  struct Case {
    std::string name, in;
    Names want;
  } cases[] = {
      {"only an empty line", "\n", {}},
      {"real listing", "web 1\n--inactive\n\n", {"web 1", "--inactive"}},
      {"surrounding space removed, inner kept", " \tmy  vm\t \r\n", {"my  vm"}},
      {"unicode space trimmed", "\xE3\x80\x80vm\xC2\xA0\n", {"vm"}},
      {"too long name skipped, later names read", "a\n" + over + "\nb\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDomainList(c.in), c.want);
  }
}

TEST(ParseInterfaceTableTest, KeepsRowsWhoseFirstFieldStartsWithTap) {
  const std::string head =
      " Interface   Type       Source   Model   MAC\n"
      "-------------------------------------------------------\n";
  const std::string over(text::kMaxLine + 1, 't');
  struct Case {
    std::string name, in;
    Names want;
  } cases[] = {
      {"real table",
       head + " tap0a  ethernet - - 52:54:00:f3:d1:26\n vnet0 bridge br0 virtio x\n"
              " tap0b  ethernet - - 52:54:00:05:8c:d0\n\n",
       {"tap0a", "tap0b"}},
      {"two heading lines skipped whatever they hold", "tap1\ntap2\ntap3\n", {"tap3"}},
      {"empty first line shifts the rule to line 3", "\n" + head + " tap9 x\n", {"tap9"}},
      {"prefix test is byte-wise and case-sensitive",
       head + "tap\nta\nTAP1\nTap2\nxtap\n\xE2\x80\x80tap5 y\n",
       {"tap", "tap5"}},
      {"rows without fields skipped", head + "   \n\t\n", {}},
      {"only the first field counts", head + "eth0 tap1\n", {}},
      {"too long row skipped, later rows read",
       head + "tap1\n" + over + "\ntap2\n",
       {"tap1", "tap2"}},
      {"too long heading still counts as line 1", over + "\n-\ntap1\n", {"tap1"}},
      {"CRLF rows", head + "tap1 x\r\ntap2\r\n", {"tap1", "tap2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseInterfaceTable(c.in), c.want);
  }
}

}  // namespace
}  // namespace vux
