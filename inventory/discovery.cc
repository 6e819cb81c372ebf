#include "inventory/discovery.h"

#include "exec/exec.h"
#include "inventory/inventory.h"
#include "text/text.h"
#include "log/log.h"

namespace vux {

std::vector<std::string> parseDomainList(std::string_view out) {
  std::vector<std::string> names;
  for (std::string_view line : text::splitLines(out)) {
    std::string_view name = text::trimSpace(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> parseInterfaceTable(std::string_view out) {
  std::vector<std::string> taps;
  auto lines = text::splitLines(out);
  for (size_t i = 2; i < lines.size(); ++i) {
    auto f = text::fields(lines[i]);
    if (!f.empty() && f[0].starts_with("tap")) taps.emplace_back(f[0]);
  }
  return taps;
}

std::vector<tapMapping> discoverTapMappings(std::string_view program,
                                            std::chrono::milliseconds timeout) {
  std::vector<tapMapping> result;
  exec::Result list = exec::run(program, {"list", "--name"}, timeout);
  if (list.error) {
    log::printf("virsh list failed: {}", *list.error);
    return result;
  }
  for (std::string& vm : parseDomainList(list.out)) {
    // The name is outside input: as a bare argument, one like "--domain=other" would be
    // read as an option and bill this VM for another's taps. As the value of --domain it
    // is always taken as a name.
    exec::Result table = exec::run(program, {"domiflist", "--domain", vm}, timeout);
    if (table.error) {
      log::printf("virsh domiflist {} failed: {}", vm, *table.error);
      continue;
    }
    for (std::string& tap : parseInterfaceTable(table.out)) {
      result.push_back(tapMapping{vm, std::move(tap)});
    }
  }
  return result;
}

}  // namespace vux
