#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"

// A test helper beside the toolkit; it keeps the logger's namespace, as it stands in for
// the logger's output.
namespace vux::log {

// Sends the process log to an in-memory file for the life of the object.
class Capture {
 public:
  Capture() : fd_(memfd_create("log", MFD_CLOEXEC)) { setOutputFd(fd_); }
  ~Capture() {
    setOutputFd(STDERR_FILENO);
    close(fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far, prefixes included.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, n);
      at += n;
    }
    return out;
  }

  // The messages, without the "2006/01/02 15:04:05 " prefix and newline.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string lineText = all.substr(start, end - start);
      out.push_back(lineText.size() >= 20 ? lineText.substr(20) : lineText);
      start = end + 1;
    }
    return out;
  }

  // Forgets what was written so far.
  void clear() {
    if (ftruncate(fd_, 0) == 0) lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_;
};

}  // namespace vux::log
