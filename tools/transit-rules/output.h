#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the commands print, and the words of a failed child they pass on.
namespace vux::transit {

// A command's output: standard output, which a caller may read (the dry run's script,
// check's findings); the log lines go to standard error.
void writeOut(const std::string& s);
void say(const std::string& line);

// `lines`, each ended by a line feed.
std::string joinLines(const std::vector<std::string>& lines);

// The first line of a child's standard error that is not blank, trimmed, for messages.
std::string firstLine(std::string_view err);

// `error`, and the first line of the child's standard error after ": " when it has one.
std::string withDetail(const std::string& error, std::string_view err);

// Writes a command's outcome for node_exporter as dir/name when `dir` is given; a failure
// is said and changes nothing else (the rules are what matters).
void publish(const std::string& dir, std::string_view name, const std::string& text);

// The time now, as the textfiles give it: Unix seconds.
double unixNow();

}  // namespace vux::transit
