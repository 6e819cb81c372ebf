#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "chain.h"

// The three commands, as main() dispatches them once the options are read.
namespace vux::transit {

// What the options give a command beyond the rules' settings.
struct CommandOptions {
  std::string runDir;        // the lock and the hooks' records
  std::string textfileDir;   // where sync and check publish their outcome; empty: nowhere
  std::string settingsFile;  // the settings file read (for messages); empty: none
  std::string version;       // the program's, for the textfile's build_info
};

// sync's status when no -uplink is given (the package's settings file as shipped).
inline constexpr int kNotConfigured = 3;

// Brings the chain in step with the running VMs, then applies the hooks' records (with
// `dryRun`, prints the transaction instead and takes no lock). 0 done; 1 failed or partly
// done; kNotConfigured without an uplink.
int runSync(const Settings& s, const CommandOptions& o, bool dryRun);

// Prints what makes the transit figures wrong, as lines or one JSON object. 0 no findings;
// 1 findings; 2 virsh or nft failed.
int runCheck(const Settings& s, const CommandOptions& o, bool json);

// libvirt's qemu hook: DOMAIN OPERATION SUBOPERATION EXTRA in `args`, the live XML on
// standard input, read until `started` plus the hook's budget. It never fails: every
// outcome but silent success is one line on standard error, which libvirt logs.
void runHook(const Settings& s, const CommandOptions& o, const std::vector<std::string>& args,
             std::chrono::steady_clock::time_point started);

}  // namespace vux::transit
