#include "counters/statfile.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "counters/exhaustion.h"
#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/path.h"
#include "text/text.h"

namespace vux::statfile {

CounterRead parseCounter(std::string_view text) {
  // The message is built only on failure: a scrape parses four counters per tap.
  auto failed = [text](uint64_t value, std::string_view why) {
    return CounterRead{value, "parsing \"" + std::string(text) + "\": " + std::string(why)};
  };
  if (text.empty()) return failed(0, "invalid syntax");
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return failed(0, "invalid syntax");
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (n > (kMax - d) / 10) return failed(kMax, "value out of range");
    n = n * 10 + d;
  }
  return {n, std::nullopt};
}

}  // namespace vux::statfile

namespace vux {

CounterRead readTapCounter(std::string_view tap, std::string_view counter, std::string_view root) {
  // The tap name comes from virsh output; a name such as ".." or "a/b" must not lead the
  // read outside that interface's statistics folder.
  if (!text::validInterfaceName(tap)) {
    return {0, "invalid interface name \"" + std::string(tap) + "\""};
  }
  const std::string path = text::joinPath({root, tap, "statistics", counter});
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    static OncePer gate(std::chrono::minutes(1));
    noteExhaustion(gate, path, err);
    return {0, "open " + path + ": " + text::systemErrorText(err)};
  }
  const text::FileRead r = text::readUpTo(fd.get(), std::numeric_limits<size_t>::max());
  if (r.err != 0) return {0, "read " + path + ": " + text::systemErrorText(r.err)};
  return statfile::parseCounter(text::trimSpace(r.content));
}

TapStatFolder::TapStatFolder(std::string_view tap, std::string_view root, int rootFd)
    : tap_(tap), root_(root) {
  if (!text::validInterfaceName(tap)) return;  // read() refuses it as readTapCounter does
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  if (rootFd >= 0) {
    // A valid name has no "/" and is not "." or "..", so this stays inside the root.
    fd_.reset(::openat(rootFd, (tap_ + "/statistics").c_str(), kFlags));
  } else {
    fd_.reset(::open(text::joinPath({root, tap, "statistics"}).c_str(), kFlags));
  }
}

CounterRead TapStatFolder::read(std::string_view counter) const {
  // Anything off the common path (a refused name, a folder or file that will not open, a
  // file longer than a counter) is left to readTapCounter, so results and texts agree.
  // A counter name with a "/" could reach outside the folder, so it goes there too.
  if (!fd_ || counter.empty() || counter.find('/') != std::string_view::npos || counter == "..") {
    return readTapCounter(tap_, counter, root_);
  }
  const std::string name(counter);
  const Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return readTapCounter(tap_, counter, root_);
  // A counter is at most 20 digits and a line feed; sysfs gives a file whole in one read,
  // and a read that leaves room in the buffer has reached the end of a regular file.
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return readTapCounter(tap_, counter, root_);
  return statfile::parseCounter(text::trimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

namespace {

// Reads an opened ifindex file: the index, or 0 when the read failed (`err`
// then says why) or the text is no index. An index is at most 10 digits and a line feed,
// and sysfs gives a file whole in one read.
uint64_t takeIndex(int fd, int& err) {
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  err = n < 0 ? errno : 0;
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return 0;
  const CounterRead index =
      statfile::parseCounter(text::trimSpace(std::string_view(buf, static_cast<size_t>(n))));
  return index.error ? 0 : index.value;
}

}  // namespace

Result<uint64_t> readInterfaceIndex(std::string_view tap, std::string_view root, int rootFd) {
  if (!text::validInterfaceName(tap)) {
    return fail("invalid interface name \"" + std::string(tap) + "\"");
  }
  // Read on every scrape for many taps: the path's text is built only for an error.
  auto path = [&] { return text::joinPath({root, tap, "ifindex"}); };
  const std::string name = std::string(tap) + "/ifindex";
  // A valid name has no "/" and is not "." or "..", so this stays inside the root.
  const Fd fd(rootFd >= 0 ? ::openat(rootFd, name.c_str(), O_RDONLY | O_CLOEXEC)
                          : ::open(path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return fail("open " + path() + ": " + text::systemErrorText(err));
  }
  int err = 0;
  const uint64_t index = takeIndex(fd.get(), err);
  if (err != 0) return fail("read " + path() + ": " + text::systemErrorText(err));
  if (index == 0) return fail(path() + ": not an interface index");
  return index;
}

Result<uint64_t> askInterfaceIndex(int sock, std::string_view tap) {
  if (!text::validInterfaceName(tap)) {
    return fail("invalid interface name \"" + std::string(tap) + "\"");
  }
  ifreq req{};
  static_assert(sizeof req.ifr_name > 15);  // a valid name and its NUL fit
  std::memcpy(req.ifr_name, tap.data(), tap.size());
  if (::ioctl(sock, SIOCGIFINDEX, &req) != 0) {
    const int err = errno;
    return fail("SIOCGIFINDEX " + std::string(tap) + ": " + text::systemErrorText(err));
  }
  if (req.ifr_ifindex <= 0) return fail("SIOCGIFINDEX " + std::string(tap) + ": no index");
  return static_cast<uint64_t>(req.ifr_ifindex);
}

}  // namespace vux
