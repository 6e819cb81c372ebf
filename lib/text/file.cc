/*
 * Loops over read(2) and write(2) until the whole job is done or a call fails.
 */
#include "text/file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vux::text {

FileRead readUpTo(int fd, size_t limit) {
  FileRead r;
  char chunk[8192];
  while (r.content.size() < limit) {
    // Never asks for more than is left: with a limit of 10000 and 8192 bytes read, the next call
    // asks for 1808.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - r.content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    r.content.append(chunk, static_cast<size_t>(n));
  }
  return r;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace vux::text
