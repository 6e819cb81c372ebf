#include "inventory/discovery.h"

#include "exec/exec.h"
#include "inventory/inventory.h"
#include "log/log.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux {

std::vector<std::string> parseDomainList(std::string_view out, std::vector<size_t>* tooLong) {
  std::vector<std::string> names;
  for (std::string_view line : text::splitLines(out, tooLong)) {
    std::string_view name = text::trimSpace(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> parseInterfaceTable(std::string_view out, std::vector<size_t>* tooLong) {
  std::vector<std::string> taps;
  auto lines = text::splitLines(out, tooLong);
  for (size_t i = 2; i < lines.size(); ++i) {
    auto f = text::fields(lines[i]);
    if (!f.empty() && f[0].starts_with("tap")) taps.emplace_back(f[0]);
  }
  return taps;
}

std::vector<TapMapping> discoverTapMappings(std::string_view program,
                                            std::chrono::milliseconds timeout) {
  std::vector<TapMapping> result;
  exec::Outcome list = exec::run(program, {"list", "--name"}, timeout);
  if (list.error) {
    log::printf("virsh list failed: {}", text::escapeControls(*list.error));
    return result;
  }
  std::vector<size_t> tooLong;
  std::vector<std::string> domains = parseDomainList(list.out, &tooLong);
  for (size_t length : tooLong) {
    log::printf("virsh list output: skipped a line of {} bytes", length);
  }
  for (std::string& vm : domains) {
    // The name is outside input: as a bare argument, one like "--domain=other" would be
    // read as an option and bill this VM for another's taps. As the value of --domain it
    // is always taken as a name.
    exec::Outcome table = exec::run(program, {"domiflist", "--domain", vm}, timeout);
    if (table.error) {
      log::printf("virsh domiflist {} failed: {}", text::escapeControls(vm),
                  text::escapeControls(*table.error));
      continue;
    }
    tooLong.clear();
    std::vector<std::string> taps = parseInterfaceTable(table.out, &tooLong);
    for (size_t length : tooLong) {
      log::printf("virsh domiflist {} output: skipped a line of {} bytes", text::escapeControls(vm),
                  length);
    }
    for (std::string& tap : taps) {
      result.push_back(TapMapping{vm, std::move(tap)});
    }
  }
  return result;
}

}  // namespace vux
