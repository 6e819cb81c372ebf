/*
 * Runs a Python script as a child process with its standard output on a pipe, and takes the number
 * on the first line printed there as the port. Construction blocks until that line arrives, so a
 * constructed object has a port above zero; destruction kills and reaps the child. A separate
 * helper creates certificates through the openssl command line.
 */
#include "accounts/test/test_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vux::testing {

AccountServer::AccountServer(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"/usr/bin/python3", ACCOUNT_SERVER_PY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early can give end of file, which ends
  // the read loop before its timeout.
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start the account server");
  // The server prints its port once it listens; allow a slow, busy machine.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The line may come in pieces; the 30 s limit applies to each wait, not to the whole loop.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("account server did not report its port");
}

AccountServer::~AccountServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool makeTestCertificates(const std::string& dir) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The && chain stops at the first failing step, and its status becomes the result.
  const std::string script =
      "cd '" + dir + "' && " + "openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && " + "openssl req -x509 " + key +
      " -keyout other.key -out other-ca.pem -days 2 -subj /CN=other-ca && " + "openssl req " + key +
      " -keyout server.key -out server.csr -subj /CN=localhost && " +
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && " +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
      "-out server.pem -days 2 -extfile ext";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace vux::testing
