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

struct Outcome {
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole; callers decide whether to show it
  // Absent when the child started and exited with status 0. Otherwise the cause:
  //   exec: "virsh": executable file not found in $PATH
  //   fork/exec /usr/bin/virsh: permission denied
  //   exit status 3
  //   signal: killed            (" (core dumped)" appended when it dumped core)
  //   timed out after 30s       (the child was killed when its time limit ran out)
  //   output exceeds 67108864 bytes (the child was killed; nothing it printed is kept)
  std::optional<std::string> error;
  // The system error when the child could not even be started (making its pipes, fork,
  // exec), else 0.
  int startErrno = 0;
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
