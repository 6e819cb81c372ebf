/*
 * Limits descriptor-exhaustion log lines through an atomic deadline that racing threads try to
 * advance.
 */
#include "counters/exhaustion.h"

#include <cerrno>

#include "log/log.h"
#include "text/errno.h"

namespace vux {

bool descriptorsExhausted(int err) { return err == EMFILE || err == ENFILE; }

bool OncePer::due(std::chrono::steady_clock::time_point now) {
  const auto at = now.time_since_epoch().count();
  auto next = next_.load();
  while (at >= next) {
    // Failure reloads `next`, so a thread that lost the race rechecks against the winner's
    // deadline.
    if (next_.compare_exchange_weak(next, at + period_.count())) return true;
  }
  return false;
}

void noteExhaustion(OncePer& gate, std::string_view what, int err) {
  // Testing the error first keeps other failures from using up the period.
  if (!descriptorsExhausted(err) || !gate.due(std::chrono::steady_clock::now())) return;
  log::printf("cannot open {}: {}", what, text::errnoText(err));
}

}  // namespace vux
