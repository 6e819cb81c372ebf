#include <utility>

#include "accounts/accounts.h"
#include "accounts/decode.h"
#include "accounts/fetch.h"
#include "log/log.h"
#include "memory/heap.h"
#include "sync/ticker.h"
#include "text/utf8.h"

namespace vux {
namespace {

// The table of a fetched body, or the failure line to log (masked).
Result<std::shared_ptr<AccountTable>> decodeAnswer(FetchOutcome& fetched) {
  if (!fetched.body) return fail(std::move(fetched.body).error());
  Result<std::shared_ptr<AccountTable>> decoded = fail("not decoded");
  try {
    decoded = decodeAccounts(*fetched.body);
  } catch (const std::exception& e) {
    decoded = fail(e.what());
  }
  fetched.body = std::string();  // the body goes before the table is installed
  if (!decoded) {
    return fail(
        fetched.secrets.mask("Failed to parse Corvane VM accounts JSON: " + decoded.error()));
  }
  return decoded;
}

}  // namespace

void fetchVMAccounts(const std::string& url, const FetchConfig& config) {
  SecretList secrets;
  Result<std::shared_ptr<AccountTable>> table = fail("not fetched");
  try {
    FetchOutcome fetched = runFetch(url, config.timeout);
    table = decodeAnswer(fetched);
    secrets = std::move(fetched.secrets);
  } catch (const std::exception& e) {
    // Only allocation can fail here; the fetch fails like any other, with one line.
    secrets = {};
    table = fail(std::string("Failed to fetch VM accounts from Corvane: ") + e.what());
  }
  memory::releaseFreedMemory();
  if (!table) {
    // Outside text (host names, causes) may hold control characters: one line stays one.
    // Masked once more as written, after every quoting and escaping.
    log::line(secrets.mask(text::escapeControls(table.error())));
    return;
  }
  std::shared_ptr<AccountTable> installed = std::move(table).value();
  size_t count = installed ? installed->size() : 0;
  config.target->replace(std::move(installed));
  log::printf("Updated VM account mapping: {} VMs", count);
}

void startAccountSync(const std::string& url, const FetchConfig& config,
                      std::chrono::milliseconds period) {
  fetchVMAccounts(url, config);
  // The timer starts only now, so the periodic fetches keep the phase of the first one.
  startTicker(period, [url, config] { fetchVMAccounts(url, config); });
}

}  // namespace vux
