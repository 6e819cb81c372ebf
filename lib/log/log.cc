#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace vux::log {
namespace {

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

std::atomic<int> outputFd{STDERR_FILENO};

// Writes all of `data`, retrying short writes; a failing standard error is ignored.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string prefix(long long epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void line(std::string_view message) {
  std::string text = prefix(static_cast<long long>(::time(nullptr)));
  text.reserve(text.size() + message.size() + 1);
  text.append(message);
  if (message.empty() || message.back() != '\n') text.push_back('\n');
  std::lock_guard lock(writeMutex());
  writeAll(outputFd.load(), text);
}

void fatal(std::string_view message) {
  line(message);
  _exit(1);
}

void setOutputFd(int fd) { outputFd.store(fd); }

}  // namespace vux::log
