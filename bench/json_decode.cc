// Decoding memory and time of the nft listing and the account body, by shape of input.
//
// Each case runs in a child process of its own: the input is built, the peak resident
// size reset and the resident size noted, the decoder run, and the peak read back. "beside" is the
// peak above the resident size with the input in place, as a multiple of the input; "floor" is one
// plain pass over the same bytes (counting quotes), the least any reader costs, and "x floor" the
// decoder's time as a multiple of it. Sizes in MiB (default 60).
//
// usage: build/bench/json_decode [MiB]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "accounts/decode.h"
#include "counters/counters.h"
#include "json/json.h"

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long value = -1;
    if (key == field && in >> value) return value;
    std::getline(in, key);
  }
  return -1;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
  std::function<size_t(const std::string&)> decode;  // returns entries found
};

size_t nft(const std::string& s) {
  auto got = vux::decodeNftListing(s);
  return got ? got->size() : 0;
}
size_t accounts(const std::string& s) {
  auto d = vux::decodeAccounts(s);
  return d && *d ? (*d)->size() : 0;
}

std::string repeat(const std::string& head, const std::string& item, const std::string& tail,
                   size_t size) {
  std::string s = head + item;
  s.reserve(size + item.size() + tail.size() + 1);
  while (s.size() < size) s += "," + item;
  return s + tail;
}

std::string rule(size_t i) {
  return R"({"rule": {"family": "bridge", "table": "vux_accounting", "chain": "forward", )"
         R"("handle": )" +
         std::to_string(i) + R"(, "comment": "tap)" + std::to_string(i) +
         R"(ab-0-transit-in", "expr": [{"match": {"op": "==", "left": {"meta": {"key": )"
         R"("iifname"}}, "right": "tapx"}}, {"counter": {"packets": 12345, "bytes": )"
         R"(67890123}}]}})";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const size_t size = mib << 20;
  const Shape shapes[] = {
      {"nft: realistic rules",
       [](size_t n) {
         std::string s = R"({"nftables": [)" + rule(0);
         for (size_t i = 1; s.size() < n; ++i) s += ", " + rule(i);
         return s + "]}";
       },
       nft},
      {"nft: one array of zeros",
       [](size_t n) { return repeat(R"({"nftables": [)", "0", "]}", n); }, nft},
      {"nft: deep nesting, repeated",
       [](size_t n) {
         const size_t d = vux::json::kMaxDepth - 2;
         return repeat(R"({"nftables": [)", std::string(d, '[') + std::string(d, ']'), "]}", n);
       },
       nft},
      {"nft: one huge comment",
       [](size_t n) {
         return R"({"nftables": [{"rule": {"comment": ")" + std::string(n, 'c') + "\"}}]}";
       },
       nft},
      {"accounts: tiny entries",
       [](size_t n) {
         std::string s = "{";
         for (size_t i = 0; s.size() < n; ++i) {
           s += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"a\"";
         }
         return s + "}";
       },
       accounts},
      {"accounts: realistic entries",
       [](size_t n) {
         std::string s = "{";
         for (size_t i = 0; s.size() < n; ++i) {
           s += (i ? ",\"" : "\"") + std::string("customer-vm-") + std::to_string(i) +
                "\":\"account-" + std::to_string(i % 5000) + "\"";
         }
         return s + "}";
       },
       accounts},
      {"accounts: one huge name",
       [](size_t n) { return "{\"vm\":\"" + std::string(n, 'n') + "\"}"; }, accounts},
      {"accounts: value of a wrong kind first",
       [](size_t n) { return repeat("{\"a\":1,\"b\":[", "0", "]}", n); }, accounts},
  };
  std::printf("%-36s %8s %9s %8s %9s %9s %8s %9s\n", "shape", "input", "beside", "x input",
              "decode", "floor", "x floor", "entries");
  for (const Shape& s : shapes) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      const std::string input = s.make(size);
      // Building the input had a peak of its own; start the peak afresh from here.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = statusKiB("VmRSS:");
      // The floor: one plain pass over the same bytes.
      auto start = std::chrono::steady_clock::now();
      size_t quotes = 0;
      for (char c : input) quotes += c == '"';
      const double floorMs = msSince(start);
      start = std::chrono::steady_clock::now();
      const size_t entries = s.decode(input);
      const double decodeMs = msSince(start);
      const long peak = statusKiB("VmHWM:");
      const double inMiB = input.size() / 1048576.0, besideMiB = (peak - before) / 1024.0;
      std::printf("%-36s %7.1fM %8.1fM %7.2fx %7.0fms %7.1fms %7.1fx %9zu%s\n", s.name, inMiB,
                  besideMiB, besideMiB / inMiB, decodeMs, floorMs, decodeMs / floorMs, entries,
                  quotes == 1 ? " " : "");
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
