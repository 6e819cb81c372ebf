#include "exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "exec/status.h"
#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/text.h"

extern char** environ;

namespace vux::exec {
namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// What the child needs, gathered before the start: the child allocates nothing.
struct ChildArgs {
  const char* path;
  char* const* argv;
  int inFd, outFd, errFd, reportFd;
};

// AddressSanitizer would poison and check the child's frames on a stack it does not know,
// and leave that poison behind in the memory the parent goes on using: the child's own
// code is not instrumented (the runtime still checks the calls it makes). Builds without
// it ignore the attribute.
#define VUX_CHILD_CODE __attribute__((no_sanitize("address")))

// Runs in the child until execve. The child shares the daemon's memory (or, when forked,
// a copy of it holding other threads' locks), so: only async-signal-safe calls, no
// allocation, and no signal handler of the daemon may run here.
[[noreturn]] VUX_CHILD_CODE void childExec(const ChildArgs& a) {
  // Every signal arrives blocked. Ignored signals would stay ignored after execve, and a
  // handler would run the daemon's code in its memory: both go back to the default
  // before the mask is emptied. This touches the child's own table only (no
  // CLONE_SIGHAND). glibc's two internal signals refuse sigaction; they are sent only to
  // threads on glibc's own list, which the child is not, and execve resets them.
  // (glibc's posix_spawn leaves those internal signals ignored in the child, hence our
  // own start.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // Its own process group, so a time limit kills whatever it started as well.
  ::setpgid(0, 0);
  int in = a.inFd >= 0 ? a.inFd : ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(a.outFd, STDOUT_FILENO) < 0 ||
      ::dup2(a.errFd, STDERR_FILENO) < 0) {
    int e = errno;
    (void)!::write(a.reportFd, &e, sizeof e);
    ::_exit(127);
  }
  // Sockets and files of other threads may lack O_CLOEXEC: none of them leaks into the
  // child. The report pipe stays open until execve closes it.
  if (a.reportFd > 3) ::close_range(3, static_cast<unsigned>(a.reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(a.reportFd) + 1, ~0U, 0);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(a.path, a.argv, environ);
  int e = errno;
  (void)!::write(a.reportFd, &e, sizeof e);
  ::_exit(127);
}

#ifdef VUX_EXEC_FORK
// ThreadSanitizer keeps a process's signal handlers and descriptors in tables of its own,
// which its interceptors update: a child sharing the memory would reset the parent's
// handlers there, so its build forks (lib/exec/CMakeLists.txt). The benchmark builds this
// path too, as the peer of the shared-memory start.
pid_t startChild(const ChildArgs& a) {
  pid_t child = ::fork();
  if (child == 0) childExec(a);
  return child;
}
#else
VUX_CHILD_CODE int childMain(void* arg) { childExec(*static_cast<const ChildArgs*>(arg)); }

// A fork copies the daemon's page tables, which costs in proportion to its memory. The
// child here shares the memory instead and the caller waits until it has called execve
// or exited (CLONE_VFORK), as glibc's posix_spawn does; it runs on a stack of its own.
pid_t startChild(const ChildArgs& a) {
  constexpr size_t kStack = size_t{64} * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  ChildArgs copy = a;
  pid_t child = ::clone(childMain, static_cast<char*>(stack) + kStack,
                        CLONE_VM | CLONE_VFORK | SIGCHLD, &copy);
  int e = errno;
  ::munmap(stack, kStack);
  errno = e;
  return child;
}
#endif

// Starts `path` with stdin on `inFd` (/dev/null when negative) and stdout/stderr on the
// write ends given. Returns 0 or the errno of the failed start.
int spawn(const std::string& path, std::string_view program, const std::vector<std::string>& args,
          int inFd, int outFd, int errFd, pid_t* pid) {
  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.emplace_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd reportRead(report[0]), reportWrite(report[1]);
  // No handler of the daemon may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = startChild({path.c_str(), argv.data(), inFd, outFd, errFd, reportWrite.get()});
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return forkErr;
  reportWrite.reset();

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  *pid = child;
  return 0;
}

enum class Drained { kDone, kExpired, kTooLarge };

// Reads both pipes until both reach end of file, `deadline` passes, or one of them has
// brought more than `maxOut` bytes (0: no limit).
Drained drain(int outFd, int errFd, std::string& out, std::string& err,
              std::optional<Clock::time_point> deadline, size_t maxOut) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Drained::kExpired;
      waitMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int n = ::poll(fds, 2, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Drained::kDone;  // cannot happen with valid descriptors; keep what was read
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (maxOut > 0 && sinks[i]->size() + static_cast<size_t>(r) > maxOut) {
          return Drained::kTooLarge;
        }
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  return Drained::kDone;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Waits for the child to end until `deadline` passes. Returns false on expiry, the child
// still running. A child may close its output and carry on, so the limit covers this too.
bool waitChildUntil(pid_t pid, Clock::time_point deadline, int* status) {
  for (;;) {
    pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) {
      *status = 0;
      return true;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Short naps: the child has already closed its output, so it is normally ending.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
  }
}

}  // namespace

Result<std::string> lookPath(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  // An unset or empty PATH names no directory at all, not the working directory.
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += '/';
    candidate += name;
    if (!name.empty() && isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
    if (path.empty()) path = ".";  // a trailing colon is an empty last entry
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

namespace {

// A memory file holding `input`, positioned at its start, or none with errno set.
Fd inputFile(std::string_view input) {
  Fd fd(::memfd_create("vux-exec-input", MFD_CLOEXEC));
  if (!fd) return fd;
  if (!text::writeAll(fd.get(), input) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return Fd();
  return fd;
}

// The outcome of a run that never started: `e` is the system error, `error` its text.
Outcome notStarted(int e, std::string error) {
  Outcome res;
  res.ending = Ending::kNotStarted;
  res.startErrno = e;
  res.error = std::move(error);
  return res;
}

Outcome notStarted(const std::string& path, int e) {
  return notStarted(e, "fork/exec " + path + ": " + text::errnoText(e));
}

// Fills in how the child ended from its wait status.
void ended(Outcome& res, int status) {
  if (WIFSIGNALED(status)) {
    res.ending = Ending::kSignaled;
    res.termSignal = WTERMSIG(status);
  } else {
    res.ending = Ending::kExited;
    // A stopped child is never waited for; its raw status stands as the text says.
    res.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : status;
  }
  if (auto done = describeStatus(status); !done) res.error = std::move(done).error();
}

Outcome runImpl(std::string_view program, const std::vector<std::string>& args,
                const std::string_view* input, std::chrono::milliseconds timeout, size_t maxOut) {
  Outcome res;
  try {
    auto found = lookPath(program);
    if (!found) return notStarted(ENOENT, std::move(found).error());
    const std::string& path = *found;
    // The kernel would end such an argument at the NUL, so the program would be given
    // another text than the one asked for.
    for (const std::string& a : args) {
      if (a.find('\0') != std::string::npos) return notStarted(path, EINVAL);
    }
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return notStarted(path, errno);
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return notStarted(path, errno);
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

    Fd in;
    if (input != nullptr && !(in = inputFile(*input))) return notStarted(path, errno);

    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    pid_t pid = 0;
    if (int e = spawn(path, program, args, in.get(), outWrite.get(), errWrite.get(), &pid);
        e != 0) {
      return notStarted(path, e);
    }
    // Only the child may hold the write ends, or the reads below never see end of file.
    outWrite.reset();
    errWrite.reset();
    in.reset();
    // Ends and reaps the child on every way out that has not waited for it, a failed
    // allocation of its output included, so no child is left behind.
    struct Reaper {
      pid_t pid;
      bool waited = false;
      ~Reaper() {
        if (waited) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        waitChild(pid);
      }
    } reaper{pid};

    // Room for the whole capped output at once: growing by doubling would copy it and,
    // for a moment, hold one and a half times the cap. Pages never written take no memory.
    if (maxOut > 0) res.out.reserve(maxOut);
    int status = 0;
    const Drained d = drain(outRead.get(), errRead.get(), res.out, res.err, deadline, maxOut);
    if (d == Drained::kTooLarge) {
      // The reaper kills the child; what it printed so far goes at once.
      res.out = std::string();
      res.err = std::string();
      res.ending = Ending::kTooLarge;
      res.error = "output exceeds " + std::to_string(maxOut) + " bytes";
      return res;
    }
    if (d == Drained::kExpired || (deadline && !waitChildUntil(pid, *deadline, &status))) {
      res.ending = Ending::kTimedOut;
      res.error = "timed out after " + text::shortDuration(timeout.count());
      return res;
    }
    reaper.waited = true;
    if (!deadline) status = waitChild(pid);
    ended(res, status);
  } catch (const std::exception& e) {
    // Only allocation can fail here; a caller sees it as a failed run, never as a throw,
    // and gets none of the output that did not fit.
    res.out = std::string();
    res.err = std::string();
    res.ending = Ending::kNoMemory;
    res.error = e.what();
  }
  return res;
}

}  // namespace

Outcome run(std::string_view program, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout, size_t maxOut) {
  return runImpl(program, args, nullptr, timeout, maxOut);
}

Outcome runWithInput(std::string_view program, const std::vector<std::string>& args,
                     std::string_view input, std::chrono::milliseconds timeout, size_t maxOut) {
  return runImpl(program, args, &input, timeout, maxOut);
}

}  // namespace vux::exec
