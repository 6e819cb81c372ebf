#include "spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "text/file.h"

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
  EXPECT_THAT(m.scope, ElementsAre("tapa-0", "tapa-1", "tapb-0"));
  // A stop without a start in the batch: judged against the listing.
  EXPECT_THAT(m.stops, ElementsAre(DomainTap{"c", "tapc-0", ""}));
}

// Tap names are reused: a stop takes a tap's rules only when they are that VM's, by the
// last start in the batch or else by the MAC address its in-rules match.
TEST(Intent, AStopTakesOnlyItsOwnVmsRules) {
  const std::string mine = "52:54:00:00:00:0a", other = "52:54:00:00:00:0b";
  auto rulesFor = [](const std::string& mac) {
    std::vector<ChainRule> out;
    for (const char* comment : {"tap1-0-transit-out", "tap1-0-transit-in", "tap1-0-transit-out-v6",
                                "tap1-0-transit-in-v6"}) {
      ChainRule r;
      r.handle = out.size() + 1;
      r.comment = comment;
      const bool in = std::string_view(comment).find("-in") != std::string_view::npos;
      r.iif = {in ? "uplink0" : "tap1-0"};
      r.oif = {in ? "tap1-0" : "uplink0"};
      r.protocol = std::string_view(comment).ends_with("-v6") ? "ip6" : "ip";
      r.counter = true;
      r.daddr = in ? mac : "";
      r.shape = in && !mac.empty() ? kToolInShape : kToolShape;
      out.push_back(r);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Intent> intents;
    std::vector<ChainRule> rules;
    bool deleted;          // tap1-0 in scope and not wanted
    std::string wantedVm;  // "" for none
    std::string note;      // part of the one note wanted, "" for none
  };
  const Case cases[] = {
      {"its own stop", {{false, "a", {{"tap1-0", mine}}}}, rulesFor(mine), true, "", ""},
      {"a late stop of an older domain",
       {{false, "old", {{"tap1-0", other}}}},
       rulesFor(mine),
       false,
       "",
       "VM \"old\" stopped, but its \"in\" rules match " + mine},
      {"a stop of the previous format (no MAC)",
       {{false, "a", {{"tap1-0", ""}}}},
       rulesFor(mine),
       false,
       "",
       "(its NIC: no address recorded)"},
      {"rules without an address",
       {{false, "a", {{"tap1-0", mine}}}},
       rulesFor(""),
       false,
       "",
       "match no address"},
      {"started, then a late stop of another VM",
       {{true, "b", {{"tap1-0", mine}}}, {false, "old", {{"tap1-0", other}}}},
       {},
       false,
       "b",
       "left tap tap1-0 to VM \"b\": VM \"old\" stopped after it had started there"},
      {"started and stopped again",
       {{true, "b", {{"tap1-0", mine}}}, {false, "b", {{"tap1-0"}}}},
       rulesFor(mine),
       true,
       "",
       ""},
      {"no rules: nothing to do", {{false, "a", {{"tap1-0", mine}}}}, {}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergedIntents m = mergeIntents(c.intents);
    settleStops(m, c.rules, {"uplink0"});
    EXPECT_THAT(m.stops, ::testing::IsEmpty());
    const bool wanted = !m.wanted.empty();
    EXPECT_EQ(wanted ? m.wanted[0].vm : "", c.wantedVm);
    EXPECT_EQ(!wanted && m.scope.contains("tap1-0"), c.deleted);
    if (c.note.empty()) {
      EXPECT_THAT(m.notes, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(m.notes.size(), 1u);
      EXPECT_NE(m.notes[0].find(c.note), std::string::npos) << m.notes[0];
    }
  }
}

class SpoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rules-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // One level below the temporary directory, because open() creates a single level and TearDown
    // deletes the parent.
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
  // Each open() makes its own open file, so flock treats the two objects as rivals even within one
  // process.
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
  // The pipe holds the child alive: its read returns only when the parent closes the write end.
  int toChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must close its own copy of the write end, or its read would never see the end of the
  // pipe. It leaves through _exit, so no destructor runs there to unlock the shared file.
  if (pid == 0) {
    char c;
    ::close(toChild[1]);
    (void)!::read(toChild[0], &c, 1);  // until the parent has checked
    ::_exit(0);
  }
  ::close(toChild[0]);
  a.handOver();
  EXPECT_FALSE(a.locked());
  // The child still has the descriptor it got from fork, so the lock stays taken.
  EXPECT_FALSE(b.tryLock());
  ::close(toChild[1]);
  // Waiting for the child makes sure its descriptor is closed before b tries again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(b.tryLock());
}

// What the run directory holds is applied as root: a directory someone else could have
// written, or one reached through a symbolic link, is refused before anything is read.
TEST_F(SpoolDir, ARunDirectoryOthersControlIsRefused) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(dir_).parent_path();
  struct Case {
    std::string name;
    std::function<std::string()> make;  // gives the -run-dir to use
    std::string error;                  // part of the error
  };
  const Case cases[] = {
      {"world-writable",
       [&] {
         fs::create_directory(base / "open");
         fs::permissions(base / "open", fs::perms::all);
         return (base / "open").string();
       },
       "may be written by others than its owner (mode 0777)"},
      {"group-writable",
       [&] {
         fs::create_directory(base / "group");
         fs::permissions(base / "group", fs::perms::owner_all | fs::perms::group_write);
         return (base / "group").string();
       },
       "(mode 0720)"},
      {"a symbolic link to a directory",
       [&] {
         fs::create_directory(base / "real");
         fs::permissions(base / "real", fs::perms::owner_all);
         fs::create_directory_symlink(base / "real", base / "link");
         return (base / "link").string();
       },
       "/link is a symbolic link"},
      {"a symbolic link on the way",
       [&] {
         fs::create_directories(base / "real2" / "run");
         fs::permissions(base / "real2" / "run", fs::perms::owner_all);
         fs::create_directory_symlink(base / "real2", base / "via");
         return (base / "via" / "run").string();
       },
       "/via is a symbolic link"},
      {"a dangling symbolic link",
       [&] {
         fs::create_directory_symlink(base / "nowhere", base / "dangling");
         return (base / "dangling").string();
       },
       "/dangling is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.make();
    Spool s(dir);
    auto opened = s.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find(c.error), std::string::npos) << opened.error();
    EXPECT_FALSE(s.tryLock());
    EXPECT_FALSE(s.record({true, "vm", {{"tap1-0", ""}}}).ok());
    EXPECT_FALSE(fs::exists(fs::path(dir) / "lock"));
  }
  // Another user's: only root can make one to try.
  if (::geteuid() == 0) {
    fs::create_directory(base / "theirs");
    fs::permissions(base / "theirs", fs::perms::owner_all);
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
    Spool s((base / "theirs").string());
    auto opened = s.open();
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("belongs to uid 65534, not to uid 0"), std::string::npos)
        << opened.error();
  }
}

// Nothing in the directory can make a run wait or loop: a FIFO or a directory in the
// place of a record, of "failed" or of "log" is skipped, never opened to wait on.
TEST_F(SpoolDir, WhatIsNotARegularFileIsNeverWaitedOn) {
  Spool s(dir_);
  ASSERT_TRUE(s.open().ok());
  auto good = s.record({true, "vm", {{"tap1-0", "52:54:00:00:00:01"}}});
  ASSERT_TRUE(good.ok());
  const std::string fifo = "00000000000000000000-0000000001-0.intent";
  const std::string folder = "00000000000000000000-0000000002-0.intent";
  ASSERT_EQ(::mkfifo((dir_ + "/" + fifo).c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ + "/" + folder).c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/failed").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/log").c_str(), 0600), 0);
  EXPECT_THAT(s.pending(10), ElementsAre(fifo, folder, *good));
  EXPECT_EQ(s.read(fifo).error(), dir_ + "/" + fifo + " is not a regular file");
  EXPECT_EQ(s.read(folder).error(), dir_ + "/" + folder + " is not a regular file");
  EXPECT_FALSE(s.lastFailure());
  EXPECT_EQ(s.openLog(), -1);
  s.noteFailure("nft failed");  // not written into the FIFO, and no wait for a reader
  // The FIFO goes; the directory cannot be removed, so it is given up on, not read again.
  auto left = s.remove({fifo, folder, *good});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, folder);
  EXPECT_THAT(s.pending(10), ::testing::IsEmpty());
  // A record larger than any reader takes is refused when written.
  Intent big{true, "vm", {}};
  for (int i = 0; i < 2500; ++i) {
    big.taps.push_back({"tap" + std::to_string(i) + "-0", "52:54:00:00:00:01"});
  }
  auto refused = s.record(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("the record of 2500 taps would be"), std::string::npos)
      << refused.error();
  EXPECT_THAT(s.pending(10), ::testing::IsEmpty());
}

// The log is restarted when a run has written it past 1 MiB, not only when it is opened.
TEST_F(SpoolDir, TheLogIsCappedWhileWriting) {
  Spool s(dir_);
  ASSERT_TRUE(s.open().ok());
  const int fd = s.openLog();
  ASSERT_GE(fd, 0);
  const std::string line(1000, 'x');
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(text::writeAll(fd, line + "\n"));
  s.capLog();
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/log"), 0u);
  ASSERT_TRUE(text::writeAll(fd, "after\n"));
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/log"), 6u);
}

TEST_F(SpoolDir, AFileInThePlaceOfTheDirectoryIsAnError) {
  std::filesystem::create_directories(std::filesystem::path(dir_).parent_path());
  { std::ofstream(dir_) << "x"; }
  Spool s(dir_);
  auto opened = s.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("not a directory"), std::string::npos) << opened.error();
  // open() failed before it reached the lock file, so there is no descriptor to lock.
  EXPECT_FALSE(s.tryLock());
}

}  // namespace
}  // namespace vux::transit
