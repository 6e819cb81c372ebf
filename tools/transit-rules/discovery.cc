#include "discovery.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <thread>

#include "exec/exec.h"
#include "inventory/discovery.h"
#include "inventory/inventory.h"
#include "log/log.h"
#include "output.h"
#include "text/text.h"
#include "text/utf8.h"
#include "virsh_batch.h"

namespace vux::transit {

Result<Discovery> discoverTaps() {
  Discovery d;
  auto list = exec::run("virsh", {"list", "--uuid", "--name"}, kVirshTimeout);
  if (list.error) {
    const std::string line = "virsh list failed: " + withDetail(*list.error, list.err);
    log::line(line);
    return fail(line);
  }
  std::vector<Domain> domains = parseDomainList(list.out);
  d.vms = domains.size();
  // libvirt never lists a domain twice: a UUID seen twice comes from a name that holds a
  // line feed and that UUID, and which name is the domain's cannot be told. Neither is
  // taken, so no tap is billed to the wrong name; the domain is unread.
  std::vector<Domain> dropped;
  for (const std::string& uuid : dropRepeatedUUIDs(domains, &dropped)) {
    std::string quoted;
    size_t times = 0;
    for (const Domain& domain : dropped) {
      if (uuidKey(domain.uuid) != uuidKey(uuid)) continue;
      quoted += (quoted.empty() ? "" : ", ") + text::goQuote(domain.name);
      ++times;
    }
    log::printf("virsh lists domain UUID {} {} times, as {}: taken for none of them", uuid, times,
                quoted);
  }
  for (const Domain& domain : dropped) d.unread.push_back(domain.name);
  d.partial = !d.unread.empty();
  // Asked for by UUID, as the daemon does: a name may be read as an id or trimmed.
  std::vector<std::string> uuids;
  for (const auto& domain : domains) uuids.push_back(domain.uuid);
  std::random_device rd;
  // Table rows begin with a blank, so no row passes for a marker line; the random part
  // keeps it so for any future layout.
  const std::string marker = fmt::format("@vux{:08x}", rd());
  std::vector<std::optional<std::string>> outs(domains.size());
  std::string errors;
  // The batches are virsh runs of their own, each of which starts by connecting (with
  // the test driver: by reading the whole node file); run side by side, thousands of
  // domains take about one run's time instead of one run per batch.
  const std::vector<std::string> batches = interfaceBatches(uuids, marker);
  std::vector<exec::Outcome> runs(batches.size());
  {
    std::vector<std::thread> workers;
    for (size_t b = 1; b < batches.size(); ++b) {
      workers.emplace_back([&, b] { runs[b] = exec::run("virsh", {batches[b]}, kVirshTimeout); });
    }
    if (!batches.empty()) runs[0] = exec::run("virsh", {batches[0]}, kVirshTimeout);
    for (auto& w : workers) w.join();
  }
  for (auto& run : runs) {
    // virsh's status is that of its last command; a domain that failed shows as a section
    // without a table. Only a run that did not end by itself fails them all.
    if (run.error && !run.exited()) {
      const std::string line = "virsh domiflist failed: " + withDetail(*run.error, run.err);
      log::line(line);
      return fail(line);
    }
    auto o = cutSections(run.out, marker, domains.size());
    for (size_t i = 0; i < domains.size(); ++i) {
      if (o[i]) outs[i] = std::move(o[i]);
    }
    errors += run.err;
  }
  bool failed = false;
  for (size_t i = 0; i < domains.size(); ++i) {
    if (!outs[i] || text::trimSpace(*outs[i]).empty()) {
      // Usually a domain that stopped after the listing; virsh's words follow below.
      log::printf("virsh domiflist {} failed", text::goQuote(domains[i].name));
      d.unread.push_back(domains[i].name);
      failed = true;
      continue;
    }
    std::vector<std::string> others;
    for (TapNic& row : parseInterfaceRows(*outs[i], nullptr, &others)) {
      d.taps.push_back({domains[i].name, std::move(row.tap), std::move(row.mac)});
    }
    for (std::string& name : others) d.uncounted.push_back({domains[i].name, std::move(name)});
  }
  d.partial = d.partial || failed;
  if (failed) {
    for (auto line : text::splitLines(errors)) {
      if (!text::trimSpace(line).empty()) log::printf("virsh: {}", line);
    }
  }
  return d;
}

std::pair<Result<Discovery>, ListedChain> discoverAndList(const Settings& s) {
  ListedChain chain;
  std::thread lister([&] {
    try {
      chain = listChain(s, kCommandNftTimeout);
    } catch (const std::exception& e) {
      log::printf("nft list chain bridge {} {} failed: {}", s.table, s.chain, e.what());
    }
  });
  Result<Discovery> d = discoverTaps();
  lister.join();
  return {std::move(d), std::move(chain)};
}

}  // namespace vux::transit
