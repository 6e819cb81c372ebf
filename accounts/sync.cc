#include "accounts/accounts.h"
#include "sync/ticker.h"

namespace vux {

void startAccountSync(const std::string& url, const FetchConfig& config,
                      std::chrono::milliseconds period) {
  fetchVMAccounts(url, config);
  // The timer starts only now, so the periodic fetches keep the phase of the first one.
  startTicker(period, [url, config] { fetchVMAccounts(url, config); });
}

}  // namespace vux
