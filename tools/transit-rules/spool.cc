/*
 * Stores tap changes as small text records in a directory and folds a batch of them into the taps
 * to set up, to clear or to leave alone. A record is written under a hidden name and then renamed,
 * so a listing shows only finished ones, and names begin with a padded clock value so that sorting
 * puts them in time order. The names that pending gives are what read and remove take, and the
 * text that read gives is what parseIntent takes. Spool's file work goes through the directory
 * descriptor that open sets, so open comes first. Stops that a batch cannot decide wait in the
 * merged result until settleStops compares them with the rules in place.
 */
#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "counters/transit_comment.h"
#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux::transit {

namespace {

// Format 2 adds a tap's MAC address; format 1 is still read.
constexpr std::string_view kHeader = "vux-transit-rules intent 2";
constexpr std::string_view kHeaderWithoutMacs = "vux-transit-rules intent 1";
constexpr std::string_view kSuffix = ".intent";
constexpr off_t kMaxLog = 1 << 20;

// Two lower-case digits per byte, so a newline becomes "0a". The loop variable is unsigned because
// a negative char would index outside kDigits.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just the form hex writes: an odd length or an upper-case digit gives nullopt. "0a"
// becomes 0 * 16 + 10 = 10, a newline; empty input gives an empty string, not a failure.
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

// Reads errno, so it must run before another call can change it.
std::string sysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, text::errnoText(errno));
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
  // Header, change and domain name are required; a record with no tap lines is valid.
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
    // An empty piece is accepted only at the very end, after the final newline; an empty line
    // between taps is refused.
    if (lines[n].empty() && n + 1 == lines.size()) break;
    if (!lines[n].starts_with("tap ")) return fail("unknown line " + text::goQuote(lines[n]));
    std::string_view tap = lines[n].substr(4);
    std::string_view mac;
    // In format 1 the whole rest of the line is the tap's name; only format 2 splits it at the
    // first blank.
    if (size_t blank = tap.find(' '); withMacs && blank != std::string_view::npos) {
      mac = tap.substr(blank + 1);
      tap = tap.substr(0, blank);
    }
    if (auto why = checkTapName(tap); !why)
      return fail("tap " + text::goQuote(tap) + " " + why.error());
    if (!mac.empty()) {
      auto valid = parseMac(mac);
      // An address that parses but is spelled differently is refused too, since settleStops
      // compares addresses as plain text.
      if (!valid || *valid != mac)
        return fail("MAC address " + text::goQuote(mac) + " of tap " + std::string(tap) +
                    " is not one as the hook writes it");
    }
    i.taps.push_back({std::string(tap), std::string(mac)});
  }
  return i;
}

// Reduces the batch to one decision per tap and needs `intents` oldest first, since later entries
// overwrite earlier ones. For example, start A, start B, stop A on one tap leaves B as the last
// start and A as the last change, so the tap stays wanted for B.
MergedIntents mergeIntents(const std::vector<Intent>& intents) {
  MergedIntents m;
  struct Last {
    bool add = false;  // the last change is a start
    std::string vm, mac;
    std::optional<DomainTap> start;  // the last start in the batch
  };
  std::map<std::string, Last> last;
  std::vector<std::string> order;  // when each tap was first named
  for (const Intent& i : intents) {
    for (const auto& t : i.taps) {
      // This test must come before last[t.tap], which creates the entry; `order` thus names each
      // tap once.
      if (!last.contains(t.tap)) order.push_back(t.tap);
      Last& l = last[t.tap];
      l.add = i.add;
      l.vm = i.vm;
      l.mac = t.mac;
      // A stop leaves `start` as it is, so that the stopped VM can be compared with the one that
      // last started.
      if (i.add) l.start = DomainTap{i.vm, t.tap, t.mac};
    }
  }
  for (const auto& t : order) {
    const Last& l = last[t];
    if (l.add) {
      m.wanted.push_back(*l.start);
      m.scope.insert(t);
    } else if (l.start && l.start->vm == l.vm) {
      m.scope.insert(t);  // started and stopped again: its rules go
    } else if (l.start) {
      // A late stop of an older domain: the tap is the VM's that started on it.
      m.notes.push_back(
          fmt::format("left tap {} to VM {}: VM {} stopped after it had started there", t,
                      text::goQuote(l.start->vm), text::goQuote(l.vm)));
      m.wanted.push_back(*l.start);
      m.scope.insert(t);
    } else {
      // No start in this batch says whose tap it is, so it stays out of `scope` until settleStops
      // has seen the rules.
      m.stops.push_back({l.vm, t, l.mac});
    }
  }
  return m;
}

// Decides each open stop by the rules now on the tap. The tap enters `scope` only when the stop
// has an address and every "in" rule of the tool matches it; otherwise the rules stay and a note
// says why. The list of stops is emptied at the end, so a second call adds nothing.
void settleStops(MergedIntents& m, const std::vector<ChainRule>& rules,
                 const std::vector<std::string>& uplinks) {
  for (const DomainTap& stop : m.stops) {
    std::vector<std::string> macs;  // of the tool's in-rules of the tap
    bool any = false;
    for (const ChainRule& r : rules) {
      auto c = parseTransitComment(r.comment);
      if (!c || c->tap != stop.tap || !madeByTool(r, uplinks)) continue;
      any = true;
      if (c->in) macs.push_back(r.daddr);
    }
    if (!any) continue;  // nothing of the tool's to delete
    // all_of is true for an empty list, so without the macs.empty() test a tap with no "in" rule
    // would pass as this VM's.
    const bool its = !stop.mac.empty() && !macs.empty() &&
                     std::all_of(macs.begin(), macs.end(),
                                 [&](const std::string& mac) { return mac == stop.mac; });
    if (its) {
      m.scope.insert(stop.tap);
      continue;
    }
    std::string held;
    for (const auto& mac : macs) {
      const std::string shown = mac.empty() ? "no address" : mac;
      // An address already in the text is not added again, so two rules with the same address show
      // it once.
      if (held.find(shown) == std::string::npos) held += (held.empty() ? "" : ", ") + shown;
    }
    m.notes.push_back(fmt::format(
        "left the rules of tap {} alone: VM {} stopped, but {} (its NIC: {}), so they may be "
        "another VM's; the next sync puts them right",
        stop.tap, text::goQuote(stop.vm),
        macs.empty() ? "the tap has no \"in\" rule of this tool" : "its \"in\" rules match " + held,
        stop.mac.empty() ? "no address recorded" : stop.mac));
  }
  m.stops.clear();
}

namespace {

// Opens `path` one part at a time, never following a symbolic link: a link anywhere on
// the way could lead a root run into a directory another user controls.
Result<Fd> openDirNoLinks(const std::string& path) {
  if (path.empty()) return fail("an empty path");
  Fd fd(::open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path));
  std::string_view rest = path;
  std::string done = path.starts_with('/') ? "" : ".";
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // Doubled and trailing slashes give empty parts, which are skipped: "/a//b/" walks as "a",
    // then "b".
    if (part.empty() || part == ".") continue;
    done += "/" + part;
    if (part == "..") return fail(path + " holds \"..\"");
    // O_NOFOLLOW guards only the last part of a path, so each part is opened by itself, relative
    // to the directory already held.
    Fd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Saved now because the fstatat below may overwrite errno. That call exists to name a link as
    // such, since the failed open may report it merely as not a directory.
    const int e = errno;
    struct stat st {};
    const bool link = !next && ::fstatat(fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode);
    if (!next) {
      if (link) return fail(done + " is a symbolic link");
      return fail(fmt::format("open {}: {}", done, text::errnoText(e)));
    }
    fd = std::move(next);
  }
  return fd;
}

// Opens `name` in `dir` without following a link or waiting, and only as a regular file.
Result<Fd> openRegular(int dir, const std::string& name, int flags, const std::string& shown) {
  // Without O_NONBLOCK, opening a FIFO could wait for its other end. The mode 0600 counts only
  // when `flags` hold O_CREAT.
  Fd fd(::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail(sysError("open", shown));
  struct stat st {};
  // The type is taken from the open descriptor, so the file checked is the very one returned.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(shown + " is not a regular file");
  }
  return fd;
}

}  // namespace

// After handOver `locked_` is false, so the lock passed to another process is not released here.
Spool::~Spool() {
  if (locked_) unlock();
}

// May be called again: a descriptor already held is kept, so a call after handOver reopens just
// the lock file. `dirFd_` is set only once every check has passed, so after a refusal the other
// methods still find the directory not open.
Result<void> Spool::open() {
  if (!dirFd_) {
    // Makes only the last part of the path; its parent must exist. A directory already there is
    // fine and goes through the same checks.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", dir_));
    auto fd = openDirNoLinks(dir_);
    if (!fd) {
      // ENOTDIR: a file in its place.
      return fail(fd.error().find("not a directory") != std::string::npos
                      ? dir_ + " is not a directory"
                      : fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(sysError("stat", dir_));
    if (st.st_uid != ::geteuid()) {
      return fail(fmt::format("{} belongs to uid {}, not to uid {} that runs this", dir_, st.st_uid,
                              ::geteuid()));
    }
    // 022 are the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
    // refused.
    if ((st.st_mode & 022) != 0) {
      return fail(fmt::format("{} may be written by others than its owner (mode {:04o})", dir_,
                              st.st_mode & 07777));
    }
    dirFd_ = std::move(*fd);
  }
  if (!lockFd_) {
    auto fd = openRegular(dirFd_.get(), "lock", O_RDWR | O_CREAT, dir_ + "/lock");
    if (!fd) return fail(fd.error());
    lockFd_ = std::move(*fd);
  }
  return {};
}

// Returns the record's name once it is in place. The size limit is the one read applies, so a
// record that is stored can also be read back.
Result<std::string> Spool::record(const Intent& i) {
  static unsigned counter = 0;
  const std::string text = formatIntent(i);
  if (text.size() > kMaxRecord) {
    return fail(
        fmt::format("the record of {} taps would be {} bytes, more than the {} a record "
                    "may hold",
                    i.taps.size(), text.size(), kMaxRecord));
  }
  if (!dirFd_) return fail(dir_ + " is not open");
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ns = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                  static_cast<unsigned long long>(now.tv_nsec);
  // Zero padding makes text order equal number order; 20 digits hold any 64-bit value. The
  // monotonic clock is not moved by setting the time of day, and the counter separates records
  // that one process makes in the same nanosecond.
  const std::string name = fmt::format("{:020}-{:010}-{}{}", ns, ::getpid(), counter++, kSuffix);
  // The leading dot keeps pending from listing the file before the rename, which puts the whole
  // record in place in one step.
  const std::string tmp = "." + name;
  Fd fd(::openat(dirFd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 0600));
  if (!fd) return fail(sysError("create", dir_ + "/" + tmp));
  const bool whole = text::writeAll(fd.get(), text);
  // Closing the descriptor may change errno, so the write's error is saved first.
  const int e = errno;
  fd.reset();
  if (!whole || ::renameat(dirFd_.get(), tmp.c_str(), dirFd_.get(), name.c_str()) != 0) {
    std::string why = whole ? sysError("rename", dir_ + "/" + tmp)
                            : fmt::format("write {}/{}: {}", dir_, tmp, text::errnoText(e));
    ::unlinkat(dirFd_.get(), tmp.c_str(), 0);
    return fail(why);
  }
  return name;
}

std::vector<std::string> Spool::pending(size_t max) const {
  std::vector<std::string> names;
  if (!dirFd_) return names;
  // A fresh open gives each listing its own read position; a duplicate of `dirFd_` would share one
  // and could start at the end.
  Fd fd(::openat(dirFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
  if (d == nullptr) return names;
  // The stream owns the descriptor now; closedir closes it.
  (void)fd.release();
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with('.') && n.ends_with(kSuffix) && !givenUp_.contains(std::string(n))) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  // readdir has no set order; sorting before the cut makes the `max` names kept the first in name
  // order, and the rest stay for a later call.
  std::sort(names.begin(), names.end());
  if (names.size() > max) names.resize(max);
  return names;
}

Result<std::string> Spool::read(const std::string& name) const {
  const std::string path = dir_ + "/" + name;
  if (!dirFd_) return fail(dir_ + " is not open");
  auto fd = openRegular(dirFd_.get(), name, O_RDONLY, path);
  if (!fd) return fail(fd.error());
  text::FileRead got = text::readUpTo(fd->get(), kMaxRecord + 1);
  if (got.err != 0) return fail(fmt::format("read {}: {}", path, text::errnoText(got.err)));
  if (got.content.size() > kMaxRecord) return fail(path + " is larger than any record");
  return std::move(got.content);
}

// Returns the names it could not delete, each with the reason. A record already gone counts as
// removed. The others go into `givenUp_`, so pending on this object does not offer the same record
// over and over.
std::vector<std::pair<std::string, std::string>> Spool::remove(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> left;
  for (const auto& n : names) {
    if (dirFd_ && ::unlinkat(dirFd_.get(), n.c_str(), 0) == 0) continue;
    if (dirFd_ && errno == ENOENT) continue;
    left.emplace_back(n, !dirFd_ ? "not open" : text::errnoText(errno));
    givenUp_.insert(n);
  }
  return left;
}
// Returns true at once when this object already holds the lock. False covers both a lock held
// elsewhere and a failed call; only an interrupted call is tried again.
bool Spool::tryLock() {
  if (locked_) return true;
  if (!lockFd_) return false;
  while (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  locked_ = true;
  return true;
}

// Tries at least once, even with a wait of zero. The time is checked after a failed try, so the
// last one may come up to a sleep late: a wait of 50 ms tries at about 0, 20, 40 and 60 ms.
bool Spool::lockWithin(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!tryLock()) {
    if (!lockFd_ || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Spool::unlock() {
  if (!locked_) return;
  ::flock(lockFd_.get(), LOCK_UN);
  locked_ = false;
}

// A flock lock belongs to the open file, not to one descriptor, so LOCK_UN here would take it from
// the other process too. Afterwards tryLock fails until open has opened the lock file again.
void Spool::handOver() {
  // Closing this copy leaves the lock with the other process sharing the open file.
  locked_ = false;
  lockFd_.reset();
}

// The descriptor stays owned by this object, so callers must not close it. The size is checked
// here only when the log is first opened.
int Spool::openLog() {
  if (logFd_ || !dirFd_) return logFd_.get();
  auto fd = openRegular(dirFd_.get(), "log", O_WRONLY | O_CREAT | O_APPEND, dir_ + "/log");
  if (!fd) return -1;
  logFd_ = std::move(*fd);
  capLog();
  return logFd_.get();
}

// Empties the whole log once it is over 1048576 bytes. Because it was opened with O_APPEND, the
// next write starts at the new end, not at the old offset with a gap before it.
void Spool::capLog() const {
  struct stat st {};
  if (logFd_ && ::fstat(logFd_.get(), &st) == 0 && st.st_size > kMaxLog) {
    (void)!::ftruncate(logFd_.get(), 0);
  }
}

// A record of failure that is absent, empty or unreadable gives nullopt alike.
std::optional<std::string> Spool::lastFailure() const {
  auto text = read("failed");
  if (!text || text->empty()) return std::nullopt;
  return std::string(text::trimSpace(*text));
}

// An empty `why` deletes the note. Errors are dropped, so the caller cannot tell whether the note
// was stored.
void Spool::noteFailure(const std::string& why) const {
  if (!dirFd_) return;
  if (why.empty()) {
    ::unlinkat(dirFd_.get(), "failed", 0);
    return;
  }
  auto fd = openRegular(dirFd_.get(), "failed", O_WRONLY | O_CREAT, dir_ + "/failed");
  if (!fd) return;
  // The file is reused, so it is emptied first; otherwise a shorter text would keep the tail of a
  // longer one.
  if (::ftruncate(fd->get(), 0) == 0) (void)text::writeAll(fd->get(), why);
}

}  // namespace vux::transit
