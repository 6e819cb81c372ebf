#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "httpd/budget.h"
#include "httpd/httpd.h"
#include "sync/workers.h"

namespace vux::httpd {

// What every session shares with the server. I/O thread only, apart from `router`,
// `limits`, `workers` and the connection count.
struct Core {
  Core(const Router& r, Limits l)
      : router(r), limits(l), work(ioc.get_executor()), heads(l.headBudget) {}

  // Connections come and go in bursts; after one, what its connections and heads freed
  // goes back to the system, as after a scrape. Sessions may end on a handler's thread.
  void opened();
  void closed();
  // On the I/O thread, after a connection gave back its share of the head budget.
  void headsReleased();

  const Router& router;
  const Limits limits;
  boost::asio::io_context ioc{1};
  // Keeps the I/O thread running while every connection waits on a handler.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  // Handlers run here: on a parked thread when there is one, else on a new one.
  Workers& workers = sharedWorkers();
  HeadBudget heads;
  // Input of closing connections is read into this and thrown away.
  char discard[4096];

 private:
  void releaseMemory();

  std::atomic<size_t> open_{0};
  std::atomic<size_t> openPeak_{0};  // the most open since memory was last given back
};

// Serves one accepted connection, from its first request until it ends, on the I/O
// thread.
void startSession(boost::asio::ip::tcp::socket socket, Core& core);

}  // namespace vux::httpd
