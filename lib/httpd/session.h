#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "httpd/budget.h"
#include "httpd/httpd.h"
#include "sync/workers.h"

namespace vux::httpd {

// What every session shares with the server. I/O thread only, apart from `router`,
// `limits` and `workers`.
struct Core {
  // What every connection may buffer of a head on its own; beyond it, heads take from
  // the budget all connections share (Limits::headBudget).
  static constexpr size_t kHeadAllowance = size_t{16} * 1024;

  Core(const Router& r, Limits l)
      : router(r), limits(l), work(ioc.get_executor()), heads(l.headBudget, kHeadAllowance) {}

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
};

// Serves one accepted connection, from its first request until it ends, on the I/O
// thread.
void startSession(boost::asio::ip::tcp::socket socket, Core& core);

}  // namespace vux::httpd
