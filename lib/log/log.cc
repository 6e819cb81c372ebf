/*
 * Composes a line completely in memory before handing it to one writeAll() call under a
 * process-wide mutex, so the lock covers the output but not the formatting.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "text/file.h"

namespace vux::log {
namespace {

// A function-local static is built on first use, so logging also works while other globals are
// still being initialised.
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

std::atomic<int> outputFd{STDERR_FILENO};

}  // namespace

std::string prefix(long long epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  // The prefix takes 20 characters for a four-digit year, which leaves room in the 32-byte buffer.
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void line(std::string_view message) {
  std::string out = prefix(static_cast<long long>(::time(nullptr)));
  out.reserve(out.size() + message.size() + 1);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  std::lock_guard lock(writeMutex());
  // A failing standard error is ignored: there is nowhere else to say so.
  (void)text::writeAll(outputFd.load(), out);
}

void fatal(std::string_view message) {
  line(message);
  _exit(1);
}

void setOutputFd(int fd) { outputFd.store(fd); }

}  // namespace vux::log
