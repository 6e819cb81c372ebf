#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small command-line option parser for options that each take one text value, and
// switches that take none. Accepted forms: -name value, -name=value, --name value,
// --name=value; a switch is -name (true) or -name=BOOL. Parsing stops
// at the first argument that is not an option, at a lone "-", and at "--" (consumed).
namespace vux::flags {

struct Option {
  std::string name;
  std::string defaultValue;
  std::string help;
  // A switch: given alone it is "true"; -name=BOOL sets it to "true" or "false" (BOOL as
  // 1, 0, t, f, T, F, true, false, TRUE, FALSE, True or False).
  bool isSwitch = false;
};

struct Outcome {
  // Every declared option's value: the last one given, else its default.
  std::map<std::string, std::string> values;
  // Every value given for each declared option, in command-line order (for options that
  // may be repeated); empty for an option not given.
  std::map<std::string, std::vector<std::string>> given;
  // The arguments left unparsed.
  std::vector<std::string> rest;
  // Set when the program should end now: 0 after a help request, 2 after a bad command
  // line. `message` then holds the text for standard error (error line and usage).
  std::optional<int> exitStatus;
  std::string message;
};

// Parses `argv` (program name first; an empty vector counts as no options).
// Pure: writes nothing.
Outcome parse(const std::vector<Option>& options, const std::vector<std::string>& argv);

// The usage text: "Usage of <program>:" and two lines per option, in byte order of names
// ("-name string" for an option, "-name" for a switch).
std::string usage(std::string_view program, const std::vector<Option>& options);

}  // namespace vux::flags
