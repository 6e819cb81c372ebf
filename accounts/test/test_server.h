#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vux::testing {

// The scripted account service (account_server.py), run as a child process on a free
// port of 127.0.0.1 for the life of the object.
class AccountServer {
 public:
  explicit AccountServer(std::vector<std::string> args = {});
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes, under `dir`, a test CA (ca.pem), a server certificate for 127.0.0.1 and
// localhost signed by it (server.pem, server.key) and an unrelated CA (other-ca.pem).
// Returns false when openssl fails.
bool makeTestCertificates(const std::string& dir);

}  // namespace vux::testing
