#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reading a small file whole, the one loop that statistics files, /proc files and the
// hostname file all need, and writing a buffer whole.
namespace vux::text {

struct FileRead {
  std::string content;  // what was read before the end, the limit or an error
  int err = 0;          // the errno of the failed read, 0 on success
};

// Reads the open descriptor `fd` to its end or to `limit` bytes, whichever comes first,
// retrying interrupted reads. Does not close `fd`.
FileRead readUpTo(int fd, size_t limit);

// Writes all of `data` to `fd`, retrying short and interrupted writes. False, with errno
// set, when a write fails.
bool writeAll(int fd, std::string_view data);

}  // namespace vux::text
