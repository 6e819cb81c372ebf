#include "spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vux::transit {
namespace {

using ::testing::ElementsAre;

TEST(Intent, RoundTripsAnyDomainNameAndRefusesForeignText) {
  const Intent cases[] = {
      {true, "web-1", {{"tapab12-0", "52:54:00:6b:3c:58"}, {"tapab12-1", ""}}},
      {false, "it's\n\"odd\" \xff", {{"tapx-0", "fe:ff:00:00:00:01"}}},
      {true, "", {}},
  };
  for (const Intent& i : cases) {
    auto back = parseIntent(formatIntent(i));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, i);
  }
  const char* bad[] = {
      "",
      "add\nvm 00\n",
      "vux-transit-rules intent 1\nstart\nvm 00\n",
      "vux-transit-rules intent 1\nadd\nvm 0g\n",
      "vux-transit-rules intent 1\nadd\nvm 00\ntap tap\"x-0\n",  // nft syntax
      "vux-transit-rules intent 1\nadd\nvm 00\ntap vnet0\n",     // no comment could name it
      "vux-transit-rules intent 1\nadd\nvm 00\nflush ruleset\n",
      // A MAC address only as the hook writes it, and only in the format that has them.
      "vux-transit-rules intent 2\nadd\nvm 00\ntap tap1-0 52:54:00:6B:3C:58\n",
      "vux-transit-rules intent 2\nadd\nvm 00\ntap tap1-0 52:54:00:6b:3c\n",
      "vux-transit-rules intent 2\nadd\nvm 00\ntap tap1-0 52:54:00:6b:3c:58 x\n",
      "vux-transit-rules intent 2\nadd\nvm 00\ntap tap1-0 \"; flush ruleset\n",
      "vux-transit-rules intent 1\nadd\nvm 00\ntap tap1-0 52:54:00:6b:3c:58\n",
      "vux-transit-rules intent 3\nadd\nvm 00\ntap tap1-0\n",
  };
  for (const char* text : bad) EXPECT_FALSE(parseIntent(text).ok()) << text;
}

// A record the previous version's hook left in /run before an upgrade: its taps still get
// their rules, without a MAC address (the next sync adds it).
TEST(Intent, ARecordOfThePreviousFormatIsStillRead) {
  auto old = parseIntent(
      "vux-transit-rules intent 1\nadd\nvm 7765622d31\ntap tapab12-0\n"
      "tap tapab12-1\n");
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(*old, (Intent{true, "web-1", {{"tapab12-0", ""}, {"tapab12-1", ""}}}));
}

TEST(Intent, TheLastChangeOfATapWins) {
  // A domain started, stopped and started again while the lock was held, another one
  // stopped: one plan for all of them.
  // The MAC address is the last start's (a NIC detached and attached with another).
  auto m = mergeIntents({{true, "a", {{"tapa-0", "52:54:00:00:00:0a"}, {"tapa-1"}}},
                         {false, "a", {{"tapa-0"}, {"tapa-1"}}},
                         {true, "b", {{"tapb-0", "52:54:00:00:00:0b"}}},
                         {false, "c", {{"tapc-0"}}},
                         {true, "a", {{"tapa-0", "52:54:00:00:01:0a"}}}});
  EXPECT_THAT(m.wanted, ElementsAre(DomainTap{"a", "tapa-0", "52:54:00:00:01:0a"},
                                    DomainTap{"b", "tapb-0", "52:54:00:00:00:0b"}));
  EXPECT_THAT(m.scope, ElementsAre("tapa-0", "tapa-1", "tapb-0", "tapc-0"));
}

class SpoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rules-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/run";  // made by open()
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }
  std::string dir_;
};

TEST_F(SpoolDir, RecordsComeBackWholeInTheirOrder) {
  Spool s(dir_);
  ASSERT_TRUE(s.open().ok());
  EXPECT_EQ(std::filesystem::status(dir_).permissions(), std::filesystem::perms::owner_all);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    auto n =
        s.record({i % 2 == 0, "vm", {{"tap" + std::to_string(i) + "-0", "52:54:00:00:00:01"}}});
    ASSERT_TRUE(n.ok()) << n.error();
    names.push_back(*n);
  }
  // A writer's temporary file is never taken for a record.
  { std::ofstream(dir_ + "/.half.intent") << "vux-transit-rules intent 1\n"; }
  EXPECT_EQ(s.pending(100), names);
  EXPECT_EQ(s.pending(3), std::vector<std::string>(names.begin(), names.begin() + 3));
  auto text = s.read(names[5]);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(parseIntent(*text)->taps, (std::vector<TapNic>{{"tap5-0", "52:54:00:00:00:01"}}));
  s.remove({names.begin(), names.begin() + 11});
  EXPECT_THAT(s.pending(100), ElementsAre(names[11]));
}

TEST_F(SpoolDir, OneHolderOfTheLockAndAChildCanTakeItOver) {
  Spool a(dir_), b(dir_);
  ASSERT_TRUE(a.open().ok());
  ASSERT_TRUE(b.open().ok());
  ASSERT_TRUE(a.tryLock());
  EXPECT_FALSE(b.tryLock());
  EXPECT_FALSE(b.lockWithin(std::chrono::milliseconds(60)));
  a.unlock();
  EXPECT_TRUE(b.tryLock());
  b.unlock();

  // The hook's hand-over: the child keeps the lock after the parent let go of its copy,
  // and it is free again once the child has ended.
  ASSERT_TRUE(a.tryLock());
  int toChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(toChild[1]);
    (void)!::read(toChild[0], &c, 1);  // until the parent has checked
    ::_exit(0);
  }
  ::close(toChild[0]);
  a.handOver();
  EXPECT_FALSE(a.locked());
  EXPECT_FALSE(b.tryLock());
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(b.tryLock());
}

TEST_F(SpoolDir, AFileInThePlaceOfTheDirectoryIsAnError) {
  std::filesystem::create_directories(std::filesystem::path(dir_).parent_path());
  { std::ofstream(dir_) << "x"; }
  Spool s(dir_);
  auto opened = s.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("not a directory"), std::string::npos) << opened.error();
  EXPECT_FALSE(s.tryLock());
}

}  // namespace
}  // namespace vux::transit
