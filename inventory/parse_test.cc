/*
 * Feeds literal virsh output to the parsers and compares what comes back with hand-written
 * records. Domain listings go through parseDomainList and, in one test, on into dropRepeatedUUIDs,
 * which edits that list in place and returns the UUIDs it took out. Interface tables go to
 * parseInterfaceTable and parseInterfaceRows, which must agree on the taps. Each test walks its
 * own table of cases, and the traced case name shows which entry failed.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "inventory/discovery.h"
#include "text/text.h"

namespace vux {

// gtest finds PrintTo by argument-dependent lookup, so both overloads stay in the namespace of the
// types they print; in the unnamed namespace below they would be missed.
void PrintTo(const Domain& d, std::ostream* os) { *os << "{" << d.uuid << ", " << d.name << "}"; }
void PrintTo(const TapNic& r, std::ostream* os) { *os << "{" << r.tap << ", " << r.mac << "}"; }

namespace {

using Names = std::vector<std::string>;

// A record starts with a UUID at the very front of a line and a blank after it; a line without
// that joins the name above, line feed included. In the continuation case the bare u1 on the last
// line has no blank behind it, so it becomes part of the name that began with b.
TEST(ParseDomainListTest, TakesUUIDAndTrimmedName) {
  const std::string u1 = "5348824a-2880-4bd1-a6d5-16d6e7d8b2f3";
  // Upper-case hex digits beside the lower-case ones of u1: both are accepted, and the expected
  // text keeps the letter case of the listing.
  const std::string u2 = "F4B84796-A919-4FD2-8927-D37485239098";
  const std::string over(text::kMaxLine + 1, 'v');
  struct Case {
    std::string name, in;
    std::vector<Domain> want;
  } cases[] = {
      {"only an empty line", "\n", {}},
      {"listing as virsh prints it",
       u1 + " web 1\n" + u2 + " --inactive\n\n",
       {{u1, "web 1"}, {u2, "--inactive"}}},
      {"surrounding space of the name removed, inner kept",
       u1 + "  \tmy  vm\t \r\n",
       {{u1, "my  vm"}}},
      {"unicode space trimmed", u1 + " \xE3\x80\x80vm\xC2\xA0\n", {{u1, "vm"}}},
      {"a name that is a UUID is a name", u1 + " " + u2 + "\n", {{u1, u2}}},
      // A line feed in a name: the VM keeps its whole name, not one of another VM.
      {"a line without a UUID continues the name above",
       u1 + " vmA\nvmA \n\n" + u2 + " b\n" + u1 + "\n",
       {{u1, "vmA\nvmA"}, {u2, "b\n" + u1}}},
      {"blank lines after a name are trimmed with it",
       u1 + " a\n\n \n" + u2 + " b\n\n",
       {{u1, "a"}, {u2, "b"}}},
      {"too long line skipped, later lines read",
       u1 + " a\n" + over + "\n" + u2 + " b\n",
       {{u1, "a"}, {u2, "b"}}},
      // Nothing but a UUID is ever passed on to virsh, which would read "3" as an id.
      {"lines before the first UUID skipped (names alone, an older listing)", "3\nweb\n", {}},
      {"UUID with only blanks after it", u1 + " \t\n" + u2 + "  \n\n", {}},
      {"UUID run on into more text", u1 + "0 a\n" + u1 + "-x a\n", {}},
      {"UUID not in front", " " + u1 + " a\n", {}},
      {"not quite a UUID",
       "5348824a-2880-4bd1-a6d5-16d6e7d8b2fg a\n"   // not hex
       "5348824a2-880-4bd1-a6d5-16d6e7d8b2f3 a\n"   // group lengths
       "5348824a-2880-4bd1-a6d5-16d6e7d8b2f a\n"    // short
       "5348824a-2880-4bd1-a6d5+16d6e7d8b2f3 a\n",  // separator
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDomainList(c.in), c.want);
  }
}

// A UUID listed twice is one domain under two names (one of them made up by another
// domain's name): taken for neither, and named once in what comes back.
TEST(DropRepeatedUUIDsTest, DomainsWhoseUUIDRepeatsAreTakenForNeitherName) {
  const std::string u1 = "5348824a-2880-4bd1-a6d5-16d6e7d8b2f3";
  const std::string u2 = "f4b84796-a919-4fd2-8927-d37485239098";
  const std::string u3 = "0b1e4c7a-93d2-4f68-a5e1-7c2d9b3f6a10";
  std::string upper2 = u2;
  // toupper is undefined for a negative char, hence the cast through unsigned char. Only the hex
  // letters change, so upper2 stands for the same domain as u2.
  for (char& c : upper2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, in;
    std::vector<Domain> want;
    // The expected return value: each repeated UUID once, in order of first appearance and in its
    // first spelling. For the listing u3, u2, u3, u2, u3, u1 that is u3 then u2, with only u1 left
    // in the list.
    Names repeated;
  } cases[] = {
      {"each UUID once: all kept", u1 + " a\n" + u2 + " b\n", {{u1, "a"}, {u2, "b"}}, {}},
      {"a name with a line feed, a UUID and a blank",
       u1 + " evil\n" + u2 + " impostor\n" + u2 + " victim\n" + u3 + " c\n",
       {{u1, "evil"}, {u3, "c"}},
       {u2}},
      {"the same UUID in the other letter case",
       u2 + " victim\n" + upper2 + " impostor\n",
       {},
       {u2}},
      {"three times, and two UUIDs repeated: each named once, in listing order",
       u3 + " x\n" + u2 + " a\n" + u3 + " y\n" + u2 + " b\n" + u3 + " z\n" + u1 + " c\n",
       {{u1, "c"}},
       {u3, u2}},
      // Nothing to take but the victim's own line: a name left empty is no second name.
      {"a made-up line with an empty name",
       u1 + " evil\n" + u2 + " \n" + u2 + " victim\n",
       {{u1, "evil"}, {u2, "victim"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, because the next call removes entries from it. A UUID with a blank name is
    // already gone after this step, which is why the empty-name case reports no repeat.
    std::vector<Domain> domains = parseDomainList(c.in);
    EXPECT_EQ(dropRepeatedUUIDs(domains), c.repeated);
    EXPECT_EQ(domains, c.want);
  }
}

// A row is kept when its first field begins with exactly the bytes "tap": the bare name tap
// passes, while ta, TAP1 and xtap do not. The multibyte blank ahead of tap5 is skipped like an
// ASCII one.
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
    // The rules tool's reading of the same table finds the same taps.
    Names rowTaps;
    for (const auto& row : parseInterfaceRows(c.in)) rowTaps.push_back(row.tap);
    EXPECT_EQ(rowTaps, c.want);
  }
}

// The MAC is the last field of a row that has at least five. The row whose source is "my net" has
// six, so taking the fifth would give virtio; a four-field row ends in "-", which must not pass
// for an address.
TEST(ParseInterfaceRowsTest, TakesTheMACColumnOfEachTapRow) {
  const std::string head =
      " Interface   Type       Source   Model   MAC\n"
      "-------------------------------------------------------\n";
  struct Case {
    std::string name, in;
    std::vector<TapNic> want;
  } cases[] = {
      {"as virsh prints it, other devices skipped",
       head + " tap0a  ethernet - - 52:54:00:F3:d1:26\n vnet0 bridge br0 virtio 52:54:00:00:00:01\n"
              " tap0b  bridge   br0 virtio 52:54:00:05:8c:d0\n\n",
       {{"tap0a", "52:54:00:F3:d1:26"}, {"tap0b", "52:54:00:05:8c:d0"}}},
      // The text as it stands, checked by the caller.
      {"a source with blanks: MAC is still the last column",
       head + " tap1 network my net virtio 52:54:00:aa:bb:cc\n",
       {{"tap1", "52:54:00:aa:bb:cc"}}},
      {"fewer than five columns: no MAC",
       head + " tap2 ethernet - -\n tap3\n",
       {{"tap2", ""}, {"tap3", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseInterfaceRows(c.in), c.want);
  }
}

// The rules tool reads the same table for the interfaces the daemon never counts.
TEST(ParseInterfaceRowsTest, GivesEveryOtherRowsInterfaceWhenAsked) {
  const std::string head =
      " Interface   Type      Source    Model    MAC\n"
      "-------------------------------------------------------\n";
  struct Case {
    const char* name;
    std::string table;
    // Where each row has to land: names beginning with tap in the first list, the rest in the
    // second. macvtap3 belongs to the second, since tap is not at its front, and a "-" in the name
    // column is passed on as it stands.
    Names taps, others;
  };
  const std::vector<Case> cases = {
      {"only taps",
       head + " tapweb1-0   bridge    br0   virtio   52:54:00:00:00:01\n",
       {"tapweb1-0"},
       {}},
      {"libvirt's own names and none",
       head + " vnet0       network   default   virtio   52:54:00:00:00:02\n" +
           " tapdb-0     bridge    br0       virtio   52:54:00:00:00:03\n" +
           " macvtap3    direct    eth0      virtio   52:54:00:00:00:04\n" +
           " -           user      -         virtio   52:54:00:00:00:05\n",
       {"tapdb-0"},
       {"vnet0", "macvtap3", "-"}},
      // The heading lines are never rows, whatever they hold; blank lines are skipped.
      {"headings and blanks",
       "vnet9 x\nvnet8 y\n\n   \n vif1.0 bridge br0 e1000 m\n",
       {},
       {"vif1.0"}},
      {"no interfaces", head, {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so names from an earlier table cannot reach this comparison.
    Names others;
    Names taps;
    for (const auto& row : parseInterfaceRows(c.table, nullptr, &others)) taps.push_back(row.tap);
    EXPECT_EQ(taps, c.taps);
    EXPECT_EQ(others, c.others);
  }
}

}  // namespace
}  // namespace vux
