#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

// Runs external programs: found through the PATH search, given an argument list with no
// shell in between, standard input the null device, standard output and standard error
// captured whole, the environment and working directory inherited. The child starts with
// default signal dispositions and an empty signal mask, whatever the daemon blocks or
// ignores.
namespace vux::exec {

// How a run ended, for callers that decide on it; the text to show stays in
// Outcome::error.
enum class Ending {
  kExited,      // the child ended by itself; exitStatus holds its status (0: success)
  kSignaled,    // a signal ended it, not one of ours; termSignal holds it
  kTimedOut,    // killed when its time limit ran out
  kTooLarge,    // killed for printing more than the cap
  kNotStarted,  // it never ran; startErrno says why
  kNoMemory,    // the daemon could not hold the run (allocation failed); a child is killed
};

struct Outcome {
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole; callers decide whether to show it
  Ending ending = Ending::kExited;
  int exitStatus = 0;  // with kExited
  int termSignal = 0;  // with kSignaled
  // With kNotStarted: the system error of the failed start (making its pipes, fork,
  // exec); ENOENT for a program the PATH search did not find, EINVAL for an argument
  // holding a NUL byte.
  int startErrno = 0;
  // Absent when the child started and exited with status 0. Otherwise the cause, as
  // logs show it:
  //   exec: "virsh": executable file not found in $PATH
  //   fork/exec /usr/bin/virsh: permission denied
  //   exit status 3
  //   signal: killed            (" (core dumped)" appended when it dumped core)
  //   timed out after 30s       (the child was killed when its time limit ran out)
  //   output exceeds 67108864 bytes (the child was killed; nothing it printed is kept)
  std::optional<std::string> error;

  // The child ran and ended by itself, whatever its status.
  bool exited() const { return ending == Ending::kExited; }
};

// Runs `program` with `args` (not including the program name) and waits for it to end.
// A `timeout` of zero means no time limit. A `maxOut` above zero caps each of standard
// output and standard error: a child that prints more is killed and the run fails.
// Never throws.
Outcome run(std::string_view program, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
            size_t maxOut = 0);

// As run(), with `input` as the child's standard input instead of the null device (for
// programs such as `nft -f -` that read a script there). The input is held in a memory
// file, so a child that does not read it all can never block the caller.
Outcome runWithInput(std::string_view program, const std::vector<std::string>& args,
                     std::string_view input,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                     size_t maxOut = 0);

// Resolves `program` as run() does: a name with a "/" is used as it is; otherwise the
// first regular executable file of that name in a PATH directory (an empty entry is the
// working directory). Gives the path found, or the not-found text.
Result<std::string> lookPath(std::string_view program);

}  // namespace vux::exec
