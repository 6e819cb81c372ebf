/*
 * Turns process-level facts and limits into results a caller can use directly: the node name or a
 * file's text becomes the host label, the soft descriptor limit goes up to the hard one, and
 * CAP_NET_ADMIN leaves the calling thread's effective set. The functions share no state. A failed
 * capability change is reported through Result, while the others answer with a fallback value.
 */
#include "main/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>

#include "text/errno.h"
#include "text/fd.h"
#include "text/file.h"

namespace vux {
namespace {

bool usableNodename(const std::optional<std::string>& nodename) {
  return nodename && !nodename->empty() && nodename->size() < 64;
}

}  // namespace

std::string chooseHostname(const std::optional<std::string>& nodename,
                           const std::optional<std::string>& fileContent) {
  if (usableNodename(nodename)) return *nodename;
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
  if (usableNodename(nodename)) return *nodename;  // the file is not read at all

  std::optional<std::string> content;
  if (const Fd fd(::open(procFile.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    text::FileRead r = text::readUpTo(fd.get(), 512);
    if (r.err == 0) content = std::move(r.content);
  }
  return chooseHostname(nodename, content);
}

unsigned long long raiseOpenFileLimit() {
  rlimit limit{};
  // 0 means the limit could not even be read; a failed raise still returns the soft limit found
  // here.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

Result<void> dropNetAdminFromEffective() {
  // The raw calls: libcap would be a whole dependency for two system calls.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return fail("capget: " + text::errnoText(errno));
  // Each set is split into 32-bit words: CAP_NET_ADMIN is 12, so this is word 0, bit 12.
  constexpr unsigned kWord = CAP_NET_ADMIN / 32;
  constexpr uint32_t kBit = uint32_t{1} << (CAP_NET_ADMIN % 32);
  if ((data[kWord].effective & kBit) == 0) return {};
  // What capget filled in is written back whole, so the other bits and sets keep their values.
  data[kWord].effective &= ~kBit;
  if (::syscall(SYS_capset, &header, data) != 0) return fail("capset: " + text::errnoText(errno));
  return {};
}

}  // namespace vux
