#include <gtest/gtest.h>

#include <thread>

#include "accounts/accounts.h"
#include "accounts/test/test_server.h"
#include "testing/toolkit/log_capture.h"

namespace vux {
namespace {

// The periodic fetches run forever on their own thread, so their table must outlive the
// test and the process's exit too: a table destroyed by the exit handlers while a fetch
// still writes to it is a race (ThreadSanitizer reported it). Never destroyed, on purpose.
AccountMapping& syncTable = *new AccountMapping;

TEST(StartAccountSync, FirstFetchEndsBeforeReturnThenRepeats) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  testing::AccountServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string url = base + "/ok/api/v1/internal/t0k3n/bandwidth/vm_accounts";
  {
    log::Capture log;
    startAccountSync(url, {std::chrono::seconds(10), &syncTable}, std::chrono::milliseconds(200));
    EXPECT_EQ(syncTable.get("vm1"), "acme") << "the first fetch ran on the calling thread";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Updated VM account mapping: 2 VMs"});
  }
  // Later fetches come from the refresh thread: the server counts them.
  AccountMapping counts;
  int served = 0;
  for (int i = 0; i < 300 && served < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log::Capture quiet;
    fetchVMAccounts(base + "/count/ok/api/v1/internal/t0k3n/bandwidth/vm_accounts",
                    {std::chrono::seconds(10), &counts});
    served = std::stoi(counts.get("ok") == "unknown" ? "0" : counts.get("ok"));
  }
  EXPECT_GE(served, 3);
}

}  // namespace
}  // namespace vux
