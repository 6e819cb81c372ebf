/*
 * Drives AccountMapping through its public calls: tables go in with replace and come back through
 * get, snapshot and the log lines of dump. Every test builds its own mapping, so the process-wide
 * one stays out of it. Dumped lines are captured and compared in full, and the last test sets a
 * writer thread against repeated dumps to show that one dump never mixes two tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "testing/toolkit/log_capture.h"

namespace vux {
namespace {

using Lines = std::vector<std::string>;

std::shared_ptr<const AccountTable> table(AccountTable t) {
  return std::make_shared<const AccountTable>(std::move(t));
}

struct DumpCase {
  const char* name;
  // Null still goes through replace, which leaves the mapping with no table, the same state as a
  // new one.
  std::shared_ptr<const AccountTable> data;
  Lines want;
};

TEST(AccountMapping, DumpWritesSortedTable) {
  const DumpCase cases[] = {
      {"never filled", nullptr, {"VM account mapping: (empty)"}},
      {"empty table", table({}), {"VM account mapping: (empty)"}},
      {"byte order: upper case first",
       table({{"b", "2"}, {"a", "1"}, {"B", "3"}}),
       {"VM account mapping (3 entries):", "  B -> account 3", "  a -> account 1",
        "  b -> account 2"}},
      {"prefix sorts first",
       table({{"vm10", "x"}, {"vm1", "y"}}),
       {"VM account mapping (2 entries):", "  vm1 -> account y", "  vm10 -> account x"}},
      {"one entry keeps the plural",
       table({{"web", "acme"}}),
       {"VM account mapping (1 entries):", "  web -> account acme"}},
      {"empty account and empty name printed unchanged",
       table({{"", "e"}, {"vm", ""}}),
       {"VM account mapping (2 entries):", "   -> account e", "  vm -> account "}},
      {"control characters escaped, valid UTF-8 kept",
       table({{"vm\n2026/01/01 00:00:00 forged", "acc\r\x1b[31m\u00e9"}}),
       {"VM account mapping (1 entries):",
        "  vm\\n2026/01/01 00:00:00 forged -> account acc\\r\\x1b[31m\u00e9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountMapping m;
    m.replace(c.data);
    log::Capture log;
    m.dump();
    EXPECT_EQ(log.messages(), c.want);
  }
}

TEST(AccountMapping, GetLooksUpByExactName) {
  AccountMapping m;
  EXPECT_EQ(m.get("vm"), "unknown") << "a new table";
  m.replace(table({{"Web", "acme"}, {"blank", ""}, {"unknown-vm", "unknown"}}));
  const struct {
    const char* vm;
    const char* want;
  } cases[] = {
      {"Web", "acme"}, {"web", "unknown"}, {"Web ", "unknown"},
      {"", "unknown"}, {"blank", ""},  // an empty account text is a hit
  };
  for (const auto& c : cases) EXPECT_EQ(m.get(c.vm), c.want) << "vm " << c.vm;
}

TEST(AccountMapping, UpdateReplacesWholeTable) {
  AccountMapping m;
  m.replace(table({{"a", "1"}, {"b", "2"}}));
  auto held = m.snapshot();  // a reader that kept the old table still sees it unchanged
  // "a" is absent from this table, so a replace that merged would still answer "1" for it below.
  m.replace(table({{"b", "3"}}));
  EXPECT_EQ(m.get("a"), "unknown");
  EXPECT_EQ(m.get("b"), "3");
  // The snapshot shares ownership of the first table, so replace dropped only the mapping's own
  // reference to it.
  EXPECT_EQ(held->at("a"), "1");
  m.replace(nullptr);
  EXPECT_EQ(m.get("b"), "unknown");
}

TEST(AccountMapping, DumpShowsOneTableWhileUpdatesRun) {
  AccountMapping m;
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // n runs 1 to 50 and starts again (50 % 50 + 1 = 1). A table of n entries gives each the
    // account n, so any dumped line tells its table's size.
    for (size_t n = 1; !stop; n = n % 50 + 1) {
      AccountTable t;
      for (size_t i = 0; i < n; ++i) t["vm" + std::to_string(i)] = std::to_string(n);
      m.replace(std::make_shared<const AccountTable>(std::move(t)));
    }
  });
  log::Capture log;
  for (int i = 0; i < 200; ++i) m.dump();
  // The writer loops until it sees this flag, so it must be set before the join.
  stop = true;
  writer.join();
  // Each header's count matches the lines after it, and they all carry one table's value.
  Lines lines = log.messages();
  for (size_t i = 0; i < lines.size();) {
    // A dump may run before the writer's first replace.
    if (lines[i] == "VM account mapping: (empty)") {
      ++i;
      continue;
    }
    size_t count = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "VM account mapping (%zu entries):", &count), 1)
        << lines[i];
    // Keeps the reads of lines[i + k] below within the captured lines.
    ASSERT_LE(i + count, lines.size() - 1);
    for (size_t k = 1; k <= count; ++k) {
      // The arrow is part of the suffix, so a count of 5 does not match account 15.
      EXPECT_TRUE(lines[i + k].ends_with(" -> account " + std::to_string(count))) << lines[i + k];
    }
    i += count + 1;
  }
}

}  // namespace
}  // namespace vux
