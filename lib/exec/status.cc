/*
 * Turns a raw wait status into success or a one-line cause of failure. describeStatus tells exit
 * from death by signal with the wait macros and asks signalName for the wording of the latter.
 * Both work on plain integers and share no state, so they need no order of calls.
 */
#include "exec/status.h"

#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstring>

namespace vux::exec {

std::string signalName(int sig) {
  // The usual Linux descriptions, in lower case as a log line shows them.
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    // On Linux SIGPOLL has the same number, so a second label for it would not compile.
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      // Real-time signals, and numbers without a case above, keep their number: 34 gives "signal
      // 34".
      return "signal " + std::to_string(sig);
  }
}

Result<void> describeStatus(int status) {
  // WEXITSTATUS means something only once WIFEXITED holds. The exit code sits in the second byte,
  // so a raw 256 reads "exit status 1".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  // A raw 9 gives "signal: killed"; 139 is signal 11 plus the core bit 128, hence "signal:
  // segmentation fault (core dumped)".
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return fail(std::move(text));
  }
  // The number here is the whole raw status, not a decoded exit code.
  return fail("exit status " + std::to_string(status));  // stopped children are not waited for
}

}  // namespace vux::exec
