// The daemon's entry: options, then the start-up sequence in its fixed order, then
// serving HTTP until the listener fails.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flags/flags.h"
#include "httpd/httpd.h"
#include "log/log.h"
#include "main/signals.h"
#include "main/startup.h"
#include "metrics/frontend.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that no thread can take SIGUSR1/SIGUSR2 and die of it.
  vux::prepareSignals();

  const std::vector<vux::flags::Option> options = {
      {"listen", ":9101", "Address to listen on for metrics"},
      {"corvane-url", "", "Corvane base URL (e.g. https://host)"},
  };
  const std::string hostname = vux::lookupHostname();

  // 1. Options. Help and usage errors go to standard error as they are, no log prefix.
  auto parsed = vux::flags::parse(options, std::vector<std::string>(argv, argv + argc));
  if (parsed.exitStatus) {
    const std::string& m = parsed.message;
    for (size_t done = 0; done < m.size();) {
      ssize_t n = ::write(STDERR_FILENO, m.data() + done, m.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return *parsed.exitStatus;
  }
  const std::string listenAddr = parsed.values["listen"];
  const std::string corvaneBaseURL = parsed.values["corvane-url"];

  // 2. The account directory, only when configured.
  if (!corvaneBaseURL.empty()) {
    const char* token = std::getenv("CORVANE_API_TOKEN");
    if (token == nullptr || *token == '\0') {
      vux::log::fatal(
          "CORVANE_API_TOKEN environment variable is required when -corvane-url is set");
    }
    const std::string apiURL = vux::accountsURL(corvaneBaseURL, token);
    // SEAM (accounts): vux::startAccountSync(apiURL);
    (void)apiURL;
  }

  // 3. SEAM (inventory): vux::startTapSync();

  // 4. The signal task. SEAM: the two dumps are wired here once the tables exist:
  //    SIGUSR1 -> vux::vmAccounts.dump(), SIGUSR2 -> vux::vmTaps.dump().
  vux::startSignalTask([] {}, [] {});

  // 5. SEAM (collector): register vux::newCollector(hostname, ...) with the default registry.
  (void)hostname;

  // 6. Routes.
  vux::httpd::Router router;
  // SEAM (metrics endpoint): router.handle("/metrics", <lib/promhttp handler>);
  vux::installLandingPage(router);

  // 7. Logged before binding, so it also precedes a bind failure.
  vux::log::printf("Listening on {}", listenAddr);

  // 8. Serving returns only with an error.
  vux::log::fatal(vux::httpd::listenAndServe(listenAddr, router));
}
