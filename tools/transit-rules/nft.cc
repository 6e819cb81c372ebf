#include "nft.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "counters/counters.h"
#include "exec/exec.h"
#include "log/log.h"
#include "output.h"
#include "text/fd.h"
#include "text/file.h"
#include "text/text.h"

namespace vux::transit {

namespace {

// Writes `s` as its length and its bytes.
void putField(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

bool takeField(std::string_view& in, std::string* s) {
  uint64_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  s->assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Runs `nft -f -` in a child of its own that shares the lock: a run killed while nft works
// (the orphaned nft still commits) keeps the lock held until nft has ended, so the next
// run cannot list the chain before that commit and add the same rules again. The child
// is in a process group of its own, so a signal to this run's group spares it too; it
// ends when nft does, within `timeout`.
exec::Outcome runNftHoldingLock(const std::string& script, std::chrono::milliseconds timeout) {
  auto direct = [&] {
    return exec::runWithInput("nft", {"-f", "-"}, script, timeout, kNftMaxOutput);
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return direct();
  Fd reader(ends[0]), writer(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return direct();
  if (pid == 0) {
    reader.reset();
    ::setpgid(0, 0);
    exec::Outcome run = direct();
    std::string out;
    putField(out, std::to_string(static_cast<int>(run.ending)));
    putField(out, run.error ? "1" + *run.error : "0");
    putField(out, run.err);
    (void)text::writeAll(writer.get(), out);
    ::_exit(0);
  }
  writer.reset();
  text::FileRead got = text::readUpTo(reader.get(), 2 * kNftMaxOutput);
  reader.reset();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  exec::Outcome run;
  std::string_view in = got.content;
  std::string ending, error;
  if (!takeField(in, &ending) || !takeField(in, &error) || !takeField(in, &run.err) ||
      error.empty()) {
    run.ending = exec::Ending::kSignaled;
    run.error = "the process running nft ended without a word";
    return run;
  }
  run.ending = static_cast<exec::Ending>(text::parseDecimal<int>(ending).value_or(0));
  if (error[0] == '1') run.error = error.substr(1);
  return run;
}

}  // namespace

ListedChain listChain(const Settings& s, std::chrono::milliseconds timeout,
                      const std::string& who) {
  ListedChain c;
  // The same bound as the exporter's own listing: a runaway listing is cut, not held.
  auto run =
      exec::run("nft", {"-j", "list", "chain", "bridge", s.table, s.chain}, timeout, kNftMaxOutput);
  if (run.error) {
    // nft's own wording for a table or chain that is not there.
    if (run.exited() && run.err.find("No such file or directory") != std::string::npos) {
      c.status = ListedChain::Status::kListed;
      return c;
    }
    if (run.ending == exec::Ending::kTimedOut) c.status = ListedChain::Status::kTimedOut;
    log::printf("{}nft list chain bridge {} {} failed: {}", who, s.table, s.chain,
                withDetail(*run.error, run.err));
    return c;
  }
  auto listing = decodeChain(run.out);
  if (!listing) {
    log::printf("{}cannot read the nft listing: {}", who, listing.error());
    return c;
  }
  c.rules = std::move(listing).value();
  c.exists = true;
  c.status = ListedChain::Status::kListed;
  return c;
}

Applied apply(const SyncPlan& plan, std::chrono::milliseconds timeout, const std::string& who) {
  auto run = runNftHoldingLock(joinLines(plan.script), timeout);
  if (!run.error) return Applied::kApplied;
  std::string detail;
  for (auto l : text::splitLines(run.err)) {
    auto t = text::trimSpace(l);
    if (t.starts_with("Error:") || t.starts_with("netlink: Error:")) {
      detail = std::string(t);
      break;
    }
  }
  if (detail.empty()) detail = firstLine(run.err);
  log::printf("{}nft -f failed, nothing was applied ({} additions, {} deletions): {}{}", who,
              plan.added, plan.deleted, *run.error, detail.empty() ? "" : ": " + detail);
  if (run.err.find("Message too long") != std::string::npos) {
    log::printf(
        "{}the kernel refused the transaction as too large; inside an unprivileged user "
        "namespace its limit is a few hundred rules",
        who);
  }
  return run.ending == exec::Ending::kTimedOut ? Applied::kTimedOut : Applied::kRefused;
}

}  // namespace vux::transit
