#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

// Running out of descriptors during a scrape only leaves samples out, which the reply
// does not show. This notes it in the log, at most once a minute, so that an operator
// learns why samples are missing.
namespace vux {

// True for the errors of a process or system out of descriptors.
bool descriptorsExhausted(int err);

// Lets one event through per `period`, from any thread.
class OncePer {
 public:
  explicit OncePer(std::chrono::steady_clock::duration period) : period_(period) {}
  bool due(std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::steady_clock::duration period_;
  std::atomic<std::chrono::steady_clock::rep> next_{0};
};

// Logs "cannot open <what>: too many open files" (the error's text) when `err` means the
// descriptors ran out and `gate` lets it through. Each reader keeps its own gate.
void noteExhaustion(OncePer& gate, std::string_view what, int err);

}  // namespace vux
