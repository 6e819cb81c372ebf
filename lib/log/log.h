#pragma once

#include <fmt/format.h>

#include <string_view>

// The process-wide logger: every line goes whole to standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), and lines of different threads never
// interleave. There are no levels.
namespace vux::log {

// Writes one line; a newline is added unless `message` already ends with one.
void line(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `message` as an ordinary line and ends the process at once with status 1,
// without clean-up.
[[noreturn]] void fatal(std::string_view message);

// Formats the prefix for a moment given as seconds since the epoch, in local time.
std::string prefix(long long epochSeconds);

// Redirects output to `fd` (tests); the default is standard error.
void setOutputFd(int fd);

}  // namespace vux::log
