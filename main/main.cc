// The daemon's entry: options, then the start-up sequence in its fixed order, then
// serving HTTP until the listener fails.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/url.h"
#include "flags/flags.h"
#include "httpd/httpd.h"
#include "inventory/inventory.h"
#include "log/log.h"
#include "main/signals.h"
#include "main/startup.h"
#include "memory/heap.h"
#include "metrics/collector.h"
#include "metrics/frontend.h"
#include "metrics/runtime_collector.h"
#include "prom/prom.h"
#include "promhttp/handler.h"
#include "text/file.h"

namespace {

int run(int argc, char** argv) {
  // Before any thread exists, so that no thread can take SIGUSR1/SIGUSR2 and die of it.
  vux::prepareSignals();
  // The daemon serves HTTP and needs no capability itself; only `nft` needs CAP_NET_ADMIN,
  // and gets it through the ambient set. Done before the first thread, which inherits it;
  // silent, and the daemon runs on as it is when the call is refused.
  static_cast<void>(vux::dropNetAdminFromEffective());
  // Every connection and every scrape's files and pipes need descriptors: take all the
  // system allows, so that ordinary hosts never run out.
  vux::raiseOpenFileLimit();
  vux::memory::limitHeaps();
  // Process initialisation: the default registry holds the self-metrics before anything
  // else runs.
  vux::registerSelfMetrics(vux::prom::defaultRegistry());

  const std::vector<vux::flags::Option> options = {
      {"listen", ":9101", "Address to listen on for metrics"},
      {"corvane-url", "", "Corvane base URL (e.g. https://host)"},
  };
  const std::string hostname = vux::lookupHostname();

  // Options. Help and usage errors go to standard error as they are, no log prefix.
  auto parsed = vux::flags::parse(options, std::vector<std::string>(argv, argv + argc));
  if (parsed.exitStatus) {
    (void)vux::text::writeAll(STDERR_FILENO, parsed.message);
    return *parsed.exitStatus;
  }
  const std::string listenAddr = parsed.values["listen"];
  const std::string corvaneBaseURL = parsed.values["corvane-url"];

  // The account directory, only when configured. The token is taken out of the
  // environment before any child can start, so virsh and nft never inherit it.
  std::string token;
  if (const char* value = std::getenv("CORVANE_API_TOKEN"); value != nullptr) token = value;
  ::unsetenv("CORVANE_API_TOKEN");
  if (!corvaneBaseURL.empty()) {
    if (token.empty()) {
      vux::log::fatal(
          "CORVANE_API_TOKEN environment variable is required when -corvane-url is set");
    }
    // The first account fetch; returns once it has ended, whatever its outcome.
    vux::startAccountSync(vux::accountsURL(corvaneBaseURL, token));
  }

  // Tap discovery; returns once the first discovery has ended.
  vux::startTapSync();

  // The signal task: SIGUSR1 dumps the account map, SIGUSR2 the tap map.
  vux::startSignalTask([] { vux::vmAccounts.dump(); }, [] { vux::vmTaps.dump(); });

  // The bandwidth collector.
  vux::prom::defaultRegistry().mustRegister(
      vux::newCollector(vux::CollectorSources{.hostname = hostname}));

  // Routes.
  vux::httpd::Router router;
  router.handle("/metrics", vux::promhttp::handlerFor(vux::prom::defaultRegistry()));
  vux::installLandingPage(router);

  // Logged before binding, so it also precedes a bind failure.
  vux::log::printf("Listening on {}", listenAddr);

  // Serving returns only with an error; the server lives until the process ends.
  vux::httpd::Server server(router);
  vux::log::fatal(server.listenAndServe(listenAddr));
}

}  // namespace

int main(int argc, char** argv) {
  // A start-up step that cannot go on (no thread can be started, no memory) ends the
  // process with a fatal line like every other fatal condition.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    vux::log::fatal(fmt::format("start-up failed: {}", e.what()));
  } catch (...) {
    vux::log::fatal("start-up failed");
  }
}
