// The command line: NUL-separated arguments through the daemon's option parser, then the
// listen value through the address splitter the server uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flags/flags.h"
#include "httpd/listen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<vux::flags::Option> options = {
      {"listen", ":9101", "Address to listen on for metrics"},
      {"corvane-url", "", "Corvane base URL (e.g. https://host)"},
  };
  std::vector<std::string> argv = {"vux-bw-exporter"};
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) argv.push_back(arg);

  auto out = vux::flags::parse(options, argv);
  if (out.exitStatus) {
    // Help and usage errors always say something, and only 0 or 2.
    if (out.message.empty() || (*out.exitStatus != 0 && *out.exitStatus != 2)) std::abort();
    return 0;
  }
  // Every declared option has a value, and nothing else does.
  if (out.values.size() != options.size() || !out.values.count("listen") ||
      !out.values.count("corvane-url")) {
    std::abort();
  }
  auto split = vux::httpd::splitHostPort(out.values["listen"]);
  if (!split && split.error().empty()) std::abort();
  return 0;
}
