#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

// The one owner of an open file descriptor. Header-only, like errno.h, so that every
// library, however low, can hold its descriptors in it without linking another one.
namespace vux {

// Owns one descriptor (or none, -1) and closes it when it goes, on every way out. Closing
// keeps errno, so a failure's errno survives the clean-up on the way out of that failure.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor, still owned here; -1 when there is none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; this holds none afterwards.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes the descriptor now and says whether the close succeeded (errno set when not),
  // for writers whose data is only safe once the close has gone through.
  [[nodiscard]] bool close() noexcept {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace vux
