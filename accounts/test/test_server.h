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

// A fresh temporary directory, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes, under `dir`, a test CA (ca.pem), a server certificate for 127.0.0.1 and
// localhost signed by it (server.pem, server.key) and an unrelated CA (other-ca.pem).
// Returns false when openssl fails.
bool makeTestCertificates(const std::string& dir);

// Sets an environment variable for the life of the object, then restores it.
class EnvSetting {
 public:
  EnvSetting(std::string name, const std::string& value);
  ~EnvSetting();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vux::testing
