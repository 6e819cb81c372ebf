#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "text/result.h"

// Texts of run() failures, kept pure so they can be checked on plain values.
namespace vux::exec {

// Success for exit status 0; otherwise the cause: "exit status N", or "signal: killed"
// and the like (with " (core dumped)" when it dumped core).
Result<void> describeStatus(int waitStatus);

// The lower-case description of a signal ("killed", "terminated", "signal 34").
std::string signalName(int sig);

}  // namespace vux::exec
