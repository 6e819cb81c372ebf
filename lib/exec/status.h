#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Texts of run() failures, kept pure so they can be checked on plain values.
namespace vux::exec {

// The cause for a wait status: nothing for exit status 0, "exit status N", or
// "signal: killed" and the like (with " (core dumped)" when it dumped core).
std::optional<std::string> describeStatus(int waitStatus);

// The lower-case description of a signal ("killed", "terminated", "signal 34").
std::string signalName(int sig);

}  // namespace vux::exec
