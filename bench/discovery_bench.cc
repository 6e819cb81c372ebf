// Time of one full tap discovery against libvirt's test driver with 10, 100 and 1,000
// domains, and the share of it spent outside virsh (parsing and bookkeeping).
//
//   discovery_bench [domain counts...]     (default: 10 100 1000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/exec.h"
#include "inventory/discovery.h"
#include "inventory/inventory.h"
#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A node of `n` domains, each with two taps and one other interface.
void writeNode(const std::string& path, int n) {
  std::ofstream out(path);
  out << "<node>\n";
  for (int i = 0; i < n; ++i) {
    // A fixed UUID (discovery asks by UUID; the test driver would make up a new one for
    // each connection).
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    out << "<domain type='test'><name>vm-" << i << "</name><uuid>" << uuid << "</uuid>"
        << "<memory>65536</memory>"
        << "<os><type>hvm</type></os><devices>"
        << "<interface type='ethernet'><target dev='tap" << i << "a'/></interface>"
        << "<interface type='ethernet'><target dev='eth" << i << "'/></interface>"
        << "<interface type='ethernet'><target dev='tap" << i << "b'/></interface>"
        << "</devices></domain>\n";
  }
  out << "</node>\n";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Parsing and bookkeeping of one discovery over already captured outputs: what discovery
// and a refresh do besides waiting for virsh.
size_t parseOnly(const std::string& listing, const std::vector<std::string>& tables) {
  std::vector<vux::TapMapping> result;
  auto domains = vux::parseDomainList(listing);
  for (size_t i = 0; i < domains.size() && i < tables.size(); ++i) {
    for (std::string& tap : vux::parseInterfaceTable(tables[i])) {
      result.push_back({domains[i].name, std::move(tap)});
    }
  }
  std::unordered_map<std::string, std::string> index;
  index.reserve(result.size());
  for (const auto& m : result) index.insert_or_assign(m.tap, m.vm);
  return result.size() + index.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10, 100, 1000};

  std::string tmpl = (fs::temp_directory_path() / "vux-discovery-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  std::FILE* devNull = std::fopen("/dev/null", "w");
  vux::log::setOutputFd(fileno(devNull));  // "Updated ..." lines are not the point here

  std::printf("%8s %8s %12s %14s %14s %10s\n", "domains", "records", "discovery ms", "per virsh ms",
              "parse ms", "outside %");
  for (int n : counts) {
    std::string node = (dir / ("node-" + std::to_string(n) + ".xml")).string();
    writeNode(node, n);
    ::setenv("LIBVIRT_DEFAULT_URI", ("test://" + node).c_str(), 1);

    auto start = Clock::now();
    auto found = vux::discoverTapMappings();
    double whole = ms(Clock::now() - start);

    // The same outputs again, captured, to time the parsing alone.
    std::string listing = vux::exec::run("virsh", {"list", "--uuid", "--name"}).out;
    std::vector<std::string> tables;
    for (const auto& domain : vux::parseDomainList(listing)) {
      tables.push_back(vux::exec::run("virsh", {"domiflist", "--domain", domain.uuid}).out);
    }
    const int reps = 200;
    size_t sink = 0;
    auto p0 = Clock::now();
    for (int r = 0; r < reps; ++r) sink += parseOnly(listing, tables);
    double parse = ms(Clock::now() - p0) / reps;
    if (sink == 0 && n > 0) std::printf("(nothing parsed)\n");

    std::printf("%8d %8zu %12.1f %14.2f %14.4f %10.3f\n", n, found.size(), whole,
                whole / static_cast<double>(n + 1), parse, 100.0 * parse / whole);
  }
  vux::log::setOutputFd(STDERR_FILENO);
  std::fclose(devNull);
  fs::remove_all(dir);
  return 0;
}
