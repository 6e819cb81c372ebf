#include "counters/exhaustion.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.h"

namespace vux {

bool descriptorsExhausted(int err) { return err == EMFILE || err == ENFILE; }

bool oncePer::due(std::chrono::steady_clock::time_point now) {
  const auto at = now.time_since_epoch().count();
  auto next = next_.load();
  while (at >= next) {
    if (next_.compare_exchange_weak(next, at + period_.count())) return true;
  }
  return false;
}

void noteExhaustion(oncePer& gate, std::string_view what, int err) {
  if (!descriptorsExhausted(err) || !gate.due(std::chrono::steady_clock::now())) return;
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  log::printf("cannot open {}: {}", what, text);
}

}  // namespace vux
