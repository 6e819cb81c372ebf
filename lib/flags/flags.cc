/*
 * Parses a command line against a list of declared options and builds the usage text. parse walks
 * argv once, left to right, filling an Outcome that starts from the defaults; an error or a help
 * request ends the walk early with an exit status and the text from usage. Nothing is kept between
 * calls.
 */
#include "flags/flags.h"

#include <fmt/format.h>

#include <algorithm>

#include "text/utf8.h"

namespace vux::flags {

std::string usage(std::string_view program, const std::vector<Option>& options) {
  // Sorts pointers so that the caller's vector keeps its order; they stay valid because options is
  // not changed here.
  std::vector<const Option*> sorted;
  for (const auto& o : options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Option* o : sorted) {
    std::string help;
    // A multi-line help text keeps its indentation on every line.
    for (char c : o->help) {
      help.push_back(c);
      if (c == '\n') help += "    \t";
    }
    out += fmt::format("  -{}{}\n    \t{}", o->name, o->isSwitch ? "" : " string", help);
    if (!o->defaultValue.empty() && !o->isSwitch)
      out += fmt::format(" (default {})", text::goQuote(o->defaultValue));
    out += "\n";
  }
  return out;
}

namespace {

// Maps the accepted spellings to "true" or "false", so readers of values compare with just those
// two. Matching is exact: "yes", "tRUE" and an empty value give nullopt.
std::optional<std::string> parseSwitch(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return "true";
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return "false";
  }
  return std::nullopt;
}

}  // namespace

Outcome parse(const std::vector<Option>& options, const std::vector<std::string>& argv) {
  Outcome out;
  std::map<std::string, bool> switches;
  // Seeding each declared name also makes values the test for whether an option exists, further
  // down.
  for (const auto& o : options) {
    out.values[o.name] = o.defaultValue;
    switches[o.name] = o.isSwitch;
  }
  const std::string program = argv.empty() ? std::string() : argv[0];
  auto fail = [&](const std::string& line) {
    out.exitStatus = 2;
    out.message = line + "\n" + usage(program, options);
    return out;
  };

  size_t i = 1;
  while (i < argv.size()) {
    const std::string& arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // Step past the option now, so that i is already at a value given as a separate argument.
    ++i;
    std::optional<std::string> value;
    // The first "=" splits, so "listen=a=b" gives "listen" and "a=b". The value is copied out
    // before resize cuts it off.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help is looked for only among undeclared names, so a declared "h" would win.
    if (!out.values.contains(name)) {
      if (name == "help" || name == "h") {
        out.exitStatus = 0;
        out.message = usage(program, options);
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (switches[name]) {
      if (!value) {
        value = "true";
      } else if (auto b = parseSwitch(*value)) {
        value = *b;
      } else {
        return fail("invalid boolean value " + text::goQuote(*value) + " for -" + name +
                    ": parse error");
      }
    } else if (!value) {
      if (i >= argv.size()) return fail("flag needs an argument: -" + name);
      value = argv[i++];  // taken whatever it looks like
    }
    out.values[name] = *value;
    out.given[name].push_back(*value);
  }
  // With an empty argv, i is 1 and past the end; min keeps the iterator in range.
  out.rest.assign(argv.begin() + static_cast<long>(std::min(i, argv.size())), argv.end());
  return out;
}

}  // namespace vux::flags
