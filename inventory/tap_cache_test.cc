#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "inventory/inventory.h"
#include "testing/toolkit/log_capture.h"
#include "testing/toolkit/toolkit.h"

namespace vux {

void PrintTo(const TapMapping& m, std::ostream* os) { *os << "{" << m.vm << ", " << m.tap << "}"; }

namespace {

using namespace std::chrono_literals;
using Taps = std::vector<TapMapping>;
using Lines = std::vector<std::string>;

// Captures the log for the length of a test.
class TapCacheTest : public ::testing::Test {
 protected:
  // Log messages since the last call, without their date and time prefix.
  Lines takeLog() {
    Lines lines = log_.messages();
    log_.clear();
    return lines;
  }

  log::Capture log_;
};

// Discovery answers from a script of lists, one per refresh.
TapCache::DiscoverFunc scripted(std::vector<Taps> answers) {
  auto next = std::make_shared<size_t>(0);
  return [answers = std::move(answers), next] { return answers.at((*next)++); };
}

TEST_F(TapCacheTest, StartsEmpty) {
  TapCache cache(scripted({}));
  EXPECT_EQ(*cache.getMappings(), Taps{});
  EXPECT_EQ(cache.getVM("tap0"), "");
  EXPECT_EQ(cache.getVM(""), "");
  cache.dump();
  EXPECT_EQ(takeLog(), Lines{"Tap mapping: (empty)"});
}

TEST_F(TapCacheTest, RefreshReplacesListAndMapTogether) {
  const Taps full = {{"web 1", "tap0a"}, {"db", "tapshared"}, {"cache", "tapshared"}};
  const Taps other = {{"solo", "tap9"}};
  // Names from outside holding a line feed, a carriage return and a terminal escape.
  const Taps hostile = {{"vm\n2026/01/01 00:00:00 forged", "tap\r\x1b[2J-0"}};
  TapCache cache(scripted({full, {}, other, hostile}));

  struct Step {
    Lines refreshLog;
    Taps list;
    std::vector<std::pair<std::string, std::string>> lookups;
    Lines dump;
  } steps[] = {
      // A tap under two VMs: both records kept and counted, the map answers the later one.
      {{"Updated tap mapping: 3 interfaces"},
       full,
       {{"tapshared", "cache"}, {"tap0a", "web 1"}, {"tap9", ""}, {"", ""}, {"tap", ""}},
       {"Tap mapping (3 entries):", "  tap0a -> VM web 1", "  tapshared -> VM db",
        "  tapshared -> VM cache"}},
      // A failed discovery empties the cache all the same.
      {{"Updated tap mapping: 0 interfaces"},
       {},
       {{"tapshared", ""}, {"tap0a", ""}},
       {"Tap mapping: (empty)"}},
      {{"Updated tap mapping: 1 interfaces"},
       other,
       {{"tap9", "solo"}, {"tap0a", ""}},
       {"Tap mapping (1 entries):", "  tap9 -> VM solo"}},
      {{"Updated tap mapping: 1 interfaces"},
       hostile,
       {},
       {"Tap mapping (1 entries):", "  tap\\r\\x1b[2J-0 -> VM vm\\n2026/01/01 00:00:00 forged"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    cache.refresh();
    EXPECT_EQ(takeLog(), s.refreshLog);
    EXPECT_EQ(*cache.getMappings(), s.list);
    for (const auto& [tap, vm] : s.lookups) EXPECT_EQ(cache.getVM(tap), vm) << tap;
    cache.dump();
    EXPECT_EQ(takeLog(), s.dump);
  }
}

// The map's record keeps the index its tap had at discovery, the later record's for a tap
// under two VMs; a tap without an entry gives an empty record.
TEST_F(TapCacheTest, MappingOfATapCarriesItsIndexFromDiscovery) {
  TapCache cache(
      scripted({{{"db", "tapshared", 4}, {"cache", "tapshared", 7}, {"web", "tap0", 0}}}));
  cache.refresh();
  takeLog();
  EXPECT_EQ(cache.getMapping("tapshared"), (TapMapping{"cache", "tapshared", 7}));
  EXPECT_EQ(cache.getMapping("tap0"), (TapMapping{"web", "tap0", 0}));
  EXPECT_EQ(cache.getMapping("tapx"), TapMapping{});
  cache.dump();  // the dump shows VMs and taps only, as before
  EXPECT_EQ(takeLog(), (Lines{"Tap mapping (3 entries):", "  tapshared -> VM db",
                              "  tapshared -> VM cache", "  tap0 -> VM web"}));
}

TEST_F(TapCacheTest, ReaderKeepsItsSnapshotAcrossASwap) {
  const Taps first = {{"a", "tap1"}, {"b", "tap2"}};
  TapCache cache(scripted({first, {{"c", "tap3"}}}));
  cache.refresh();
  auto held = cache.getMappings();
  // Handed out, not copied: every reader between two refreshes shares one list.
  EXPECT_EQ(cache.getMappings().get(), held.get());
  cache.refresh();
  EXPECT_EQ(*held, first);
  EXPECT_NE(cache.getMappings().get(), held.get());
  EXPECT_EQ(cache.getVM("tap1"), "");
}

TEST_F(TapCacheTest, ReadersAreNotHeldUpByARunningDiscovery) {
  TapCache* self = nullptr;
  bool readerFinished = false;
  TapCache cache([&] {
    // A scrape during discovery must be answered from the previous content at once.
    auto reader = std::async(std::launch::async, [&] {
      return std::make_pair(self->getMappings()->size(), self->getVM("tap1"));
    });
    readerFinished = reader.wait_for(60s) == std::future_status::ready;
    if (readerFinished) {
      EXPECT_EQ(reader.get(), std::make_pair(size_t{0}, std::string()));
    }
    return Taps{{"a", "tap1"}};
  });
  self = &cache;
  cache.refresh();
  EXPECT_TRUE(readerFinished);
  EXPECT_EQ(cache.getVM("tap1"), "a");
}

// Generation g has g % 7 + 1 records, every one of them naming VM "g<g>".
Taps generation(int g) {
  Taps list;
  for (int i = 0; i <= g % 7; ++i)
    list.push_back({"g" + std::to_string(g), "tap" + std::to_string(i)});
  return list;
}

TEST_F(TapCacheTest, ConcurrentReadersSeeWholeRefreshes) {
  std::atomic<int> gen{0};
  constexpr int kRefreshes = 300;
  TapCache cache([&] { return generation(++gen); });
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, dumpsDone{0};
  cache.refresh();  // never empty from here on, so every dump below lists one generation

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto list = cache.getMappings();
        // One refresh's list: the size and every VM agree on one generation.
        if (!list->empty()) {
          const std::string& vm = list->front().vm;
          int g = std::stoi(vm.substr(1));
          if (list->size() != static_cast<size_t>(g % 7 + 1)) ++torn;
          for (const auto& m : *list)
            if (m.vm != vm) ++torn;
        }
        std::string vm = cache.getVM("tap0");
        if (!vm.empty() && vm[0] != 'g') ++torn;
      }
    });
  }
  std::thread dumper([&] {
    while (!done) {
      cache.dump();
      ++dumpsDone;
    }
  });
  // Enough refreshes, and enough dumps among them, however the threads are scheduled.
  int refreshes = 0;
  for (; refreshes < kRefreshes || dumpsDone < 50; ++refreshes) cache.refresh();
  done = true;
  for (auto& t : readers) t.join();
  dumper.join();
  EXPECT_EQ(torn, 0);

  // Every dump is one block of one generation, with no update line inside it.
  Lines log = takeLog();
  int updates = 0, dumps = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].starts_with("Updated tap mapping: ")) {
      ++updates;
      continue;
    }
    int n = 0;
    ASSERT_EQ(std::sscanf(log[i].c_str(), "Tap mapping (%d entries):", &n), 1) << log[i];
    ++dumps;
    ASSERT_LE(i + n, log.size() - 1);
    std::string vm = log[i + 1].substr(log[i + 1].find(" -> VM ") + 7);
    ASSERT_EQ(n, std::stoi(vm.substr(1)) % 7 + 1) << "dump at line " << i;
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(log[i + 1 + k], "  tap" + std::to_string(k) + " -> VM " + vm)
          << "line " << i + 1 + k;
    }
    i += n;
  }
  EXPECT_EQ(updates, refreshes + 1);
  EXPECT_GE(dumps, 50);
}

TEST_F(TapCacheTest, StartTapSyncFillsTheProcessCacheBeforeReturning) {
  testkit::EnvGuard uri("LIBVIRT_DEFAULT_URI", "test://" VUX_INVENTORY_TESTDATA "/node.xml");
  EXPECT_EQ(*vmTaps.getMappings(), Taps{});
  startTapSync();
  EXPECT_EQ(vmTaps.getMappings()->size(), 8u);
  EXPECT_EQ(vmTaps.getVM("tapshared"), "cache");
  EXPECT_EQ(vmTaps.getVM("tapimpostor"), "--domain=other");
  EXPECT_EQ(takeLog(), Lines{"Updated tap mapping: 8 interfaces"});
}

}  // namespace
}  // namespace vux
