#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "text/text.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

// Format 2 adds a tap's MAC address; format 1 is still read.
constexpr std::string_view kHeader = "vux-transit-rules intent 2";
constexpr std::string_view kHeaderWithoutMacs = "vux-transit-rules intent 1";
constexpr std::string_view kSuffix = ".intent";
// A record is a few lines; anything larger was not written by this tool.
constexpr size_t kMaxRecord = size_t{64} * 1024;
constexpr off_t kMaxLog = 1 << 20;

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string sysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

std::string formatIntent(const Intent& i) {
  // The domain name may hold any byte, newlines too: it goes in hex.
  std::string out = fmt::format("{}\n{}\nvm {}\n", kHeader, i.add ? "add" : "remove", hex(i.vm));
  for (const auto& t : i.taps) out += "tap " + t.tap + (t.mac.empty() ? "" : " " + t.mac) + "\n";
  return out;
}

Result<Intent> parseIntent(std::string_view text) {
  auto lines = text::splitLines(text);
  if (lines.size() < 3 || (lines[0] != kHeader && lines[0] != kHeaderWithoutMacs)) {
    return fail("not an intent record");
  }
  const bool withMacs = lines[0] == kHeader;
  Intent i;
  if (lines[1] == "add") {
    i.add = true;
  } else if (lines[1] == "remove") {
    i.add = false;
  } else {
    return fail("unknown change " + text::goQuote(lines[1]));
  }
  if (!lines[2].starts_with("vm ")) return fail("no domain name");
  auto vm = unhex(lines[2].substr(3));
  if (!vm) return fail("domain name not in hex");
  i.vm = std::move(*vm);
  for (size_t n = 3; n < lines.size(); ++n) {
    if (lines[n].empty() && n + 1 == lines.size()) break;
    if (!lines[n].starts_with("tap ")) return fail("unknown line " + text::goQuote(lines[n]));
    std::string_view tap = lines[n].substr(4);
    std::string_view mac;
    if (size_t blank = tap.find(' '); withMacs && blank != std::string_view::npos) {
      mac = tap.substr(blank + 1);
      tap = tap.substr(0, blank);
    }
    if (auto why = checkTapName(tap); !why)
      return fail("tap " + text::goQuote(tap) + " " + why.error());
    if (!mac.empty()) {
      auto valid = parseMac(mac);
      if (!valid || *valid != mac)
        return fail("MAC address " + text::goQuote(mac) + " of tap " + std::string(tap) +
                    " is not one as the hook writes it");
    }
    i.taps.push_back({std::string(tap), std::string(mac)});
  }
  return i;
}

MergedIntents mergeIntents(const std::vector<Intent>& intents) {
  MergedIntents m;
  struct Last {
    bool add;  // has rules at the end
    std::string vm, mac;
  };
  std::map<std::string, Last> last;
  std::vector<std::string> order;  // when each tap was first named
  for (const Intent& i : intents) {
    for (const auto& t : i.taps) {
      if (!last.contains(t.tap)) order.push_back(t.tap);
      last[t.tap] = {i.add, i.vm, t.mac};
      m.scope.insert(t.tap);
    }
  }
  for (const auto& t : order) {
    const Last& l = last[t];
    if (l.add) m.wanted.push_back({l.vm, t, l.mac});
  }
  return m;
}

Spool::~Spool() {
  if (locked_) unlock();
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<void> Spool::open() {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", dir_));
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return fail(sysError("stat", dir_));
  if (!S_ISDIR(st.st_mode)) return fail(dir_ + " is not a directory");
  if (lockFd_ < 0) {
    const std::string path = dir_ + "/lock";
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return fail(sysError("open", path));
  }
  return {};
}

Result<std::string> Spool::record(const Intent& i) {
  static unsigned counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ns = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                  static_cast<unsigned long long>(now.tv_nsec);
  const std::string name = fmt::format("{:020}-{:010}-{}{}", ns, ::getpid(), counter++, kSuffix);
  const std::string tmp = dir_ + "/." + name;
  const std::string text = formatIntent(i);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("create", tmp));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool whole = done == text.size();
  ::close(fd);
  if (!whole || ::rename(tmp.c_str(), (dir_ + "/" + name).c_str()) != 0) {
    std::string why = whole ? sysError("rename", tmp) : sysError("write", tmp);
    ::unlink(tmp.c_str());
    return fail(why);
  }
  return name;
}

std::vector<std::string> Spool::pending(size_t max) const {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with('.') && n.ends_with(kSuffix)) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.size() > max) names.resize(max);
  return names;
}

Result<std::string> Spool::read(const std::string& name) const {
  const std::string path = dir_ + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxRecord) break;
  }
  ::close(fd);
  if (out.size() > kMaxRecord) return fail(path + " is larger than any record");
  return out;
}

void Spool::remove(const std::vector<std::string>& names) const {
  for (const auto& n : names) ::unlink((dir_ + "/" + n).c_str());
}

bool Spool::tryLock() {
  if (locked_) return true;
  if (lockFd_ < 0) return false;
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  locked_ = true;
  return true;
}

bool Spool::lockWithin(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!tryLock()) {
    if (lockFd_ < 0 || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Spool::unlock() {
  if (!locked_) return;
  ::flock(lockFd_, LOCK_UN);
  locked_ = false;
}

void Spool::handOver() {
  // Closing this copy leaves the lock with the other process sharing the open file.
  locked_ = false;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

int Spool::openLog() const {
  const std::string path = dir_ + "/log";
  struct stat st {};
  const bool big = ::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLog;
  return ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (big ? O_TRUNC : 0), 0600);
}

std::optional<std::string> Spool::lastFailure() const {
  auto text = read("failed");
  if (!text || text->empty()) return std::nullopt;
  return std::string(text::trimSpace(*text));
}

void Spool::noteFailure(const std::string& why) const {
  const std::string path = dir_ + "/failed";
  if (why.empty()) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, why.data(), why.size());
  ::close(fd);
}

}  // namespace vux::transit
