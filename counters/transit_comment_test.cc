#include "counters/transit_comment.h"

#include <gtest/gtest.h>

namespace vux {
namespace {

// What the tool writes, the daemon reads back: every kind of comment round-trips, and
// only tap names the grammar can carry are accepted as such.
TEST(TransitComment, FormatParsesBack) {
  for (std::string tap : {"tapab12-0", "tapa.b_x-007", "tap\xc3\xa9-13"}) {
    ASSERT_TRUE(transitTapName(tap)) << tap;
    for (bool in : {false, true}) {
      for (bool v6 : {false, true}) {
        TransitComment c{tap, in, v6};
        EXPECT_EQ(parseTransitComment(formatTransitComment(c)), c) << formatTransitComment(c);
      }
    }
  }
  EXPECT_EQ(formatTransitComment({"tapab12-0", false, false}), "tapab12-0-transit-out");
  EXPECT_EQ(formatTransitComment({"tapab12-0", true, true}), "tapab12-0-transit-in-v6");
  for (std::string bad : {"tap", "tap0", "tap-0", "tapa-b-0", "tap0-", "tap0-1x", "Tap0-1", "vnet0",
                          "tap0-1 ", "tap0-\xd9\xa3"}) {
    EXPECT_FALSE(transitTapName(bad)) << bad;
  }
}

TEST(TransitComment, NearMissesDoNotParse) {
  for (std::string bad : {"tapab12-0-transit-out-v4", "tapab12-0-transit-in ", "tapab12-0-transit",
                          "tapab12-0-transit-in\n", " tapab12-0-transit-in", ""}) {
    EXPECT_EQ(parseTransitComment(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vux
