// Load for the HTTP front end: many idle keep-alive connections plus concurrent
// keep-alive scrapers of /metrics, against a daemon on 127.0.0.1.
//
// usage: http_load PORT IDLE SCRAPERS SECONDS
// Opens IDLE connections, each answered once on "/" and then left idle; prints
// "idle-ready" and waits for a line on standard input; runs SCRAPERS threads scraping
// /metrics back to back for SECONDS; prints one JSON line of results; waits for another
// line on standard input, then closes everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int port = 0;

int dial() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool sendAll(int s, const std::string& d) {
  size_t done = 0;
  while (done < d.size()) {
    ssize_t n = ::send(s, d.data() + done, d.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply (Content-Length or chunked) within 60 s; false on any failure: a
// reset, a close, a status other than 200, or a malformed reply.
bool readReply(int s, std::string& buf) {
  auto fill = [&]() {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  std::string head = buf.substr(0, end);
  size_t pos = end + 4;
  size_t cl = head.find("Content-Length: ");
  if (cl != std::string::npos) {
    size_t want = pos + std::stoul(head.substr(cl + 16));
    while (buf.size() < want) {
      if (!fill()) return false;
    }
    buf.erase(0, want);
    return true;
  }
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return false;
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
      if (!fill()) return false;
    }
    size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
    size_t next = eol + 2 + size + 2;
    while (buf.size() < next) {
      if (!fill()) return false;
    }
    pos = next;
    if (size == 0) break;
    if (pos > 1 << 20) {  // keep the buffer small on long replies
      buf.erase(0, pos);
      pos = 0;
    }
  }
  buf.erase(0, pos);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: http_load PORT IDLE SCRAPERS SECONDS\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  const int idleCount = std::atoi(argv[2]);
  const int scrapers = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);

  std::vector<int> idle;
  int idleFailed = 0;
  for (int i = 0; i < idleCount; ++i) {
    int s = dial();
    std::string buf;
    if (s < 0 || !sendAll(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") || !readReply(s, buf)) {
      ++idleFailed;
      if (s >= 0) ::close(s);
      continue;
    }
    idle.push_back(s);
  }
  std::printf("idle-ready %zu\n", idle.size());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> latencies;
  long failures = 0, reconnects = 0;
  std::vector<std::thread> threads;
  threads.reserve(scrapers);
  const auto t0 = Clock::now();
  for (int t = 0; t < scrapers; ++t) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      long failed = 0, redialed = 0;
      int s = dial();
      std::string buf;
      while (!stop.load()) {
        if (s < 0) {
          ++failed;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          s = dial();
          ++redialed;
          continue;
        }
        auto start = Clock::now();
        if (!sendAll(s, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") || !readReply(s, buf)) {
          ++failed;
          ::close(s);
          buf.clear();
          s = dial();
          ++redialed;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (s >= 0) ::close(s);
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      failures += failed;
      reconnects += redialed;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  // Every idle connection must still be open and served after the load.
  int idleLost = 0;
  for (int s : idle) {
    std::string buf;
    if (!sendAll(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") || !readReply(s, buf)) ++idleLost;
  }
  std::printf(
      "{\"idle\": %zu, \"idle_failed\": %d, \"idle_lost\": %d, \"scrapes\": %zu, "
      "\"failures\": %ld, \"reconnects\": %ld, \"seconds\": %.1f, \"per_second\": %.1f, "
      "\"p50_ms\": %.2f, \"p99_ms\": %.2f}\n",
      idle.size(), idleFailed, idleLost, latencies.size(), failures, reconnects, elapsed,
      static_cast<double>(latencies.size()) / elapsed, pct(0.50), pct(0.99));
  std::fflush(stdout);
  std::getline(std::cin, line);
  for (int s : idle) ::close(s);
  return 0;
}
