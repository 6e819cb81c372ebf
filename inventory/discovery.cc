#include "inventory/discovery.h"

#include <unordered_map>

#include "counters/counters.h"
#include "exec/exec.h"
#include "inventory/inventory.h"
#include "log/log.h"
#include "text/text.h"
#include "text/utf8.h"

namespace vux {
namespace {

constexpr size_t kUUIDLength = 36;

}  // namespace

bool isUUID(std::string_view s) {
  if (s.size() != kUUIDLength) return false;
  for (size_t i = 0; i < kUUIDLength; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : text::hexValue(s[i]) < 0) return false;
  }
  return true;
}

std::vector<Domain> parseDomainList(std::string_view out, std::vector<size_t>* tooLong) {
  std::vector<Domain> domains;
  for (std::string_view line : text::splitLines(out, tooLong)) {
    // virsh pads the UUID column and adds one space; the name may begin with blanks of its
    // own. It prints the name as it is, so a line without a UUID in front continues the
    // name above: that VM keeps its whole name rather than one it would share with another.
    if (line.size() > kUUIDLength && isUUID(line.substr(0, kUUIDLength)) &&
        (line[kUUIDLength] == ' ' || line[kUUIDLength] == '\t')) {
      domains.push_back(
          Domain{std::string(line.substr(0, kUUIDLength)), std::string(line.substr(kUUIDLength))});
    } else if (!domains.empty()) {
      domains.back().name.append("\n").append(line);
    }
  }
  std::erase_if(domains, [](Domain& d) {
    d.name = std::string(text::trimSpace(d.name));
    return d.name.empty();
  });
  return domains;
}

std::string uuidKey(std::string_view uuid) {
  std::string k(uuid);
  for (char& c : k) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return k;
}

std::vector<std::string> dropRepeatedUUIDs(std::vector<Domain>& domains,
                                           std::vector<Domain>* dropped) {
  std::unordered_map<std::string, size_t> count;
  for (const Domain& d : domains) ++count[uuidKey(d.uuid)];
  std::vector<std::string> repeated;
  std::erase_if(domains, [&](const Domain& d) {
    size_t& n = count[uuidKey(d.uuid)];
    if (n == 1) return false;
    if (n > 1) repeated.push_back(d.uuid);
    n = 0;  // reported at its first line; its later lines go without another entry
    if (dropped != nullptr) dropped->push_back(d);
    return true;
  });
  return repeated;
}

std::vector<TapNic> parseInterfaceRows(std::string_view out, std::vector<size_t>* tooLong,
                                       std::vector<std::string>* others) {
  std::vector<TapNic> rows;
  auto lines = text::splitLines(out, tooLong);
  for (size_t i = 2; i < lines.size(); ++i) {
    auto f = text::fields(lines[i]);
    if (f.empty()) continue;
    if (!f[0].starts_with("tap")) {
      if (others != nullptr) others->emplace_back(f[0]);
      continue;
    }
    // MAC is the last column; a Source with blanks in it only adds fields before it.
    rows.push_back({std::string(f[0]), f.size() >= 5 ? std::string(f.back()) : std::string()});
  }
  return rows;
}

std::vector<std::string> parseInterfaceTable(std::string_view out, std::vector<size_t>* tooLong) {
  std::vector<std::string> taps;
  for (TapNic& row : parseInterfaceRows(out, tooLong)) taps.push_back(std::move(row.tap));
  return taps;
}

std::vector<TapMapping> discoverTapMappings(std::string_view program,
                                            std::chrono::milliseconds timeout,
                                            std::string_view sysClassNet) {
  std::vector<TapMapping> result;
  exec::Outcome list = exec::run(program, {"list", "--uuid", "--name"}, timeout);
  if (list.error) {
    log::printf("virsh list failed: {}", text::escapeControls(*list.error));
    return result;
  }
  std::vector<size_t> tooLong;
  std::vector<Domain> domains = parseDomainList(list.out, &tooLong);
  for (size_t length : tooLong) {
    log::printf("virsh list output: skipped a line of {} bytes", length);
  }
  // Unbilled and named in the log rather than billed under a name another VM gave it.
  for (const std::string& uuid : dropRepeatedUUIDs(domains)) {
    log::printf("virsh list output: skipped UUID {} listed more than once", uuid);
  }
  for (Domain& domain : domains) {
    // Asked for by UUID: a name is looked up as an id first (a VM named "3" would get the
    // taps of id 3) and is trimmed (" alpha" would get those of "alpha"). As the value of
    // --domain the argument is never read as an option. The log names the VM.
    exec::Outcome table = exec::run(program, {"domiflist", "--domain", domain.uuid}, timeout);
    const std::string& vm = domain.name;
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
    // Read at once, so that an index belongs to the interface the domain had: a name
    // freed and given to another VM's new interface later has another index, and the
    // scrape that sees it publishes that tap under neither VM until the next discovery.
    for (std::string& tap : taps) {
      const Result<uint64_t> index = readInterfaceIndex(tap, sysClassNet);
      result.push_back(TapMapping{vm, std::move(tap), index.ok() ? *index : 0});
    }
  }
  return result;
}

}  // namespace vux
