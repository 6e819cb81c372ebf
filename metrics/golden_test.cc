// The whole text exposition of the bandwidth collector for one known host, compared byte
// for byte with testdata/golden/golden.prom. The host is described by the files beside
// it: taps.txt (the tap list and each tap's statistics), accounts.txt (the account
// table) and listing.json (what `nft` prints).
//
// When a change to the output is intended, regenerate the expected file with
//   VUX_UPDATE_GOLDEN=1 ctest --test-dir build -R GoldenExposition
// and review its diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics/collector.h"
#include "prom/expose.h"
#include "testing/toolkit/toolkit.h"

namespace vux {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = VUX_GOLDEN_FIXTURE;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "\xNN" in a fixture word stands for that byte, so names that are not UTF-8 can be
// written down.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The non-empty, non-comment lines of a fixture file.
std::vector<std::string> fixtureLines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(readAll(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

struct StringOutput : prom::Output {
  std::string text;
  bool write(std::string_view data) override {
    text.append(data);
    return true;
  }
};

TEST(GoldenExposition, KnownHostGivesTheStoredText) {
  const testkit::TempDir tmp("vux-golden");
  const fs::path& dir = tmp.path();

  // The statistics tree and the tap list.
  TapCache::List taps;
  for (const std::string& line : fixtureLines(kFixture / "taps.txt")) {
    std::istringstream words(line);
    std::string vm, tap;
    words >> vm >> tap;
    taps.push_back({.vm = unescape(vm), .tap = unescape(tap)});
    const fs::path stats = dir / "net" / taps.back().tap / "statistics";
    std::string first;
    words >> first;
    if (first == "-") continue;
    fs::create_directories(stats);
    std::string rest[3];
    words >> rest[0] >> rest[1] >> rest[2];
    const std::pair<const char*, std::string> files[] = {{"rx_bytes", first},
                                                         {"rx_packets", rest[0]},
                                                         {"tx_bytes", rest[1]},
                                                         {"tx_packets", rest[2]}};
    for (const auto& [name, value] : files) std::ofstream(stats / name) << value << "\n";
  }
  TapCache tapTable([&taps] { return taps; });
  tapTable.refresh();

  auto accounts = std::make_shared<AccountTable>();
  for (const std::string& line : fixtureLines(kFixture / "accounts.txt")) {
    const size_t space = line.find(' ');
    (*accounts)[unescape(line.substr(0, space))] = unescape(line.substr(space + 1));
  }
  AccountMapping accountTable;
  accountTable.replace(accounts);

  // An nft that prints the stored listing.
  const std::string nft =
      testkit::writeProgram(dir / "nft", "exec cat '" + (kFixture / "listing.json").string() + "'");

  prom::Registry registry;
  ASSERT_TRUE(registry
                  .registerCollector(newCollector({.hostname = "hv1.example",
                                                   .taps = &tapTable,
                                                   .accounts = &accountTable,
                                                   .sysClassNet = (dir / "net").string(),
                                                   .nftProgram = nft}))
                  .ok());
  const prom::GatherResult got = registry.gather();
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  StringOutput out;
  prom::Encoder encoder(prom::Format::kText, out);
  for (const prom::MetricFamily& f : got.families) ASSERT_TRUE(encoder.encode(f));

  const fs::path golden = kFixture / "golden.prom";
  if (const char* update = getenv("VUX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << out.text;
    GTEST_SKIP() << "rewrote " << golden;
  }
  EXPECT_EQ(out.text, readAll(golden))
      << "if the change is intended, rerun with VUX_UPDATE_GOLDEN=1";
}

}  // namespace
}  // namespace vux
