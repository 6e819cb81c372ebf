#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "text/result.h"

// The settings file that the hook and the timer's unit read (/etc/default/vux-transit-rules),
// read the same way when sync or check is typed by hand, so that all of them act alike.
namespace vux::transit {

// The file the package installs, which the hook's script and the timer's unit read.
inline constexpr const char* kSettingsFile = "/etc/default/vux-transit-rules";

// The words of VUX_TRANSIT_RULES_OPTS in the file's text, read as the hook and systemd read
// it: KEY=value lines, never run; the last such line wins; the value may be in double or
// single quotes; words are separated by blanks.
std::vector<std::string> settingsWords(std::string_view content);

// Adds to `cmdline` every option the settings' `words` give that the command line does
// not: options given on the command line win, option by option. Fails, naming the file,
// when the words are not options of `options` (a command or a bad value in the file).
Result<void> mergeSettings(const std::vector<flags::Option>& options,
                           const std::vector<std::string>& words, std::string_view file,
                           flags::Outcome& cmdline);

// The file's text; empty when it does not exist (a host set up without the package).
Result<std::string> readSettingsFile(const std::string& path);

}  // namespace vux::transit
