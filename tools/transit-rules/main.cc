// vux-transit-rules: keeps the transit accounting rules in step with the running VMs.
// Options first, the command last:
//   vux-transit-rules -uplink uplink0 sync
//   vux-transit-rules check
//   vux-transit-rules -uplink uplink0 hook DOMAIN OPERATION SUBOPERATION EXTRA  (libvirt)
// This file reads the options and dispatches; each command has a file of its own.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "flags/flags.h"
#include "log/log.h"
#include "output.h"
#include "settings_file.h"
#include "taps.h"
#include "text/utf8.h"

namespace {

namespace tr = vux::transit;

using Clock = std::chrono::steady_clock;

constexpr const char* kVersion = VUX_VERSION;
constexpr const char* kDefaultRunDir = "/run/vux-transit-rules";

// The settings file sync and check read: -settings, else the one the hook and the timer
// read, unless the environment names another (tests; a host laid out differently). Empty:
// none.
std::string settingsPath(vux::flags::Outcome& parsed) {
  const char* env = std::getenv("VUX_TRANSIT_RULES_SETTINGS");
  if (parsed.given["settings"].empty() && env != nullptr) return env;
  return parsed.values["settings"];
}

int run(int argc, char** argv) {
  const Clock::time_point started = Clock::now();
  // A hook's every failure, the command line's too, ends with status 0 (see runHook).
  bool hookMode = false;
  for (int i = 1; i < argc; ++i) hookMode = hookMode || std::string_view(argv[i]) == "hook";
  const std::vector<vux::flags::Option> options = {
      {"uplink", "",
       "Bridge port through which internet transit passes (repeatable; needed by sync and hook)"},
      {"table", "vux_accounting", "nftables table of the bridge family holding the rules"},
      {"chain", "forward", "Chain of that table holding the rules"},
      {"dry-run", "false", "sync: print the nft transaction instead of applying it", true},
      {"json", "false", "check: print the findings as one JSON object", true},
      {"run-dir", kDefaultRunDir,
       "Directory of the lock that serialises sync and hooks, and of the hooks' records"},
      {"settings", tr::kSettingsFile,
       "sync, check: settings file whose VUX_TRANSIT_RULES_OPTS supplies the options not given "
       "here (empty: none)"},
      {"textfile-dir", "",
       "sync, check: directory of node_exporter's textfile collector to write the outcome to "
       "(empty: none)"},
      {"version", "false", "Print the version and exit", true},
  };
  auto parsed = vux::flags::parse(options, std::vector<std::string>(argv, argv + argc));
  const std::string commands =
      "Commands (after the options): sync | check | hook DOMAIN OPERATION SUBOPERATION EXTRA\n";
  if (parsed.exitStatus) {
    std::fputs((parsed.message + commands).c_str(), stderr);
    return hookMode ? 0 : *parsed.exitStatus;
  }
  if (parsed.values["version"] == "true") {
    tr::say(std::string("vux-transit-rules ") + kVersion);
    return 0;
  }
  // By hand as the hook and the timer run it (the hook's script reads the file itself).
  const std::string settings = settingsPath(parsed);
  if (!hookMode && !settings.empty()) {
    auto text = tr::readSettingsFile(settings);
    auto merged = text ? tr::mergeSettings(options, tr::settingsWords(*text), settings, parsed)
                       : vux::fail(text.error());
    if (!merged) {
      std::fprintf(stderr, "%s\n", merged.error().c_str());
      return 2;
    }
  }
  auto usageError = [&](const std::string& line) {
    if (hookMode) {
      vux::log::printf("hook: {}; no rule touched", line);
      return 0;
    }
    std::fputs((line + "\n" + vux::flags::usage(argv[0], options) + commands).c_str(), stderr);
    return 2;
  };
  tr::Settings s;
  s.table = parsed.values["table"];
  s.chain = parsed.values["chain"];
  s.uplinks = parsed.given["uplink"];
  for (const std::string* name : {&s.table, &s.chain}) {
    if (auto why = tr::checkName(*name); !why) {
      return usageError(fmt::format("invalid table or chain name {}: {}", vux::text::goQuote(*name),
                                    why.error()));
    }
  }
  for (const auto& u : s.uplinks) {
    if (auto why = tr::checkName(u); !why) {
      return usageError(fmt::format("invalid -uplink {}: {}", vux::text::goQuote(u), why.error()));
    }
  }
  if (parsed.rest.empty()) return usageError("no command given");
  const std::string cmd = parsed.rest[0];
  const std::vector<std::string> args(parsed.rest.begin() + 1, parsed.rest.end());
  const tr::CommandOptions o{parsed.values["run-dir"], parsed.values["textfile-dir"], settings,
                             kVersion};
  if (cmd == "hook") {
    tr::runHook(s, o, args, started);
    return 0;
  }
  if (cmd == "sync" && args.empty()) return tr::runSync(s, o, parsed.values["dry-run"] == "true");
  if (cmd == "check" && args.empty()) return tr::runCheck(s, o, parsed.values["json"] == "true");
  return usageError("unknown command or extra arguments: " + vux::text::goQuote(cmd));
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
