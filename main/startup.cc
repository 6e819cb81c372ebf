#include "main/startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "text/file.h"

namespace vux {

std::string chooseHostname(const std::optional<std::string>& nodename,
                           const std::optional<std::string>& fileContent) {
  if (nodename && !nodename->empty() && nodename->size() < 64) return *nodename;
  if (fileContent) {
    std::string name = *fileContent;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  return "unknown";
}

std::string lookupHostname(const std::string& procFile) {
  std::optional<std::string> nodename;
  struct utsname u {};
  if (uname(&u) == 0) nodename = std::string(u.nodename);
  if (nodename && !nodename->empty() && nodename->size() < 64) return *nodename;

  std::optional<std::string> content;
  int fd = ::open(procFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    text::FileRead r = text::readUpTo(fd, 512);
    ::close(fd);
    if (r.err == 0) content = std::move(r.content);
  }
  return chooseHostname(nodename, content);
}

}  // namespace vux

namespace vux {

unsigned long long raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace vux
