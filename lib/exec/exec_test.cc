#include "exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exec/status.h"
#include "testing/toolkit/sanitizer.h"
#include "testing/toolkit/toolkit.h"

namespace vux::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory of scripts, removed afterwards; PATH put back after each test.
class ExecTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = testkit::writeProgram(fs::path(dir_) / name, body);
    ::chmod(path.c_str(), mode);
    return path;
  }

  testkit::TempDir tmp_{"vux-exec"};
  const std::string dir_ = tmp_.str();
  const testkit::EnvGuard path_{"PATH"};
};

// How the child ended stands in fields a caller can decide on, beside the text it logs.
TEST_F(ExecTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
    std::string out;
    Ending ending;
    int exitStatus;
    int termSignal;
  } cases[] = {
      {"echo hello", std::nullopt, "hello\n", Ending::kExited, 0, 0},
      {"echo partial; exit 3", "exit status 3", "partial\n", Ending::kExited, 3, 0},
      {"exit 255", "exit status 255", "", Ending::kExited, 255, 0},
      {"kill -KILL $$", "signal: killed", "", Ending::kSignaled, 0, SIGKILL},
      {"kill -TERM $$", "signal: terminated", "", Ending::kSignaled, 0, SIGTERM},
      {"echo oops >&2; exit 0", std::nullopt, "", Ending::kExited, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome r = run(script("s", c.body), {});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.exited(), c.ending == Ending::kExited);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_EQ(r.startErrno, 0);
  }
}

TEST(ExecStatusTest, DescribesWaitStatuses) {
  struct Case {
    int status;
    std::optional<std::string> text;
  } cases[] = {
      {0, std::nullopt},
      {3 << 8, "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGUSR2, "signal: user defined signal 2"},
      {SIGRTMIN + 1, "signal: signal " + std::to_string(SIGRTMIN + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Result<void> d = describeStatus(c.status);
    EXPECT_EQ(d.ok(), !c.text);
    EXPECT_EQ(d.error(), c.text.value_or(""));
  }
}

TEST_F(ExecTest, CapturesLargeOutputOnBothStreams) {
  // Each stream alone overflows a pipe many times, in both orders: a runner that reads
  // one stream to its end before the other deadlocks here.
  const std::string big = "head -c 4000000 /dev/zero | tr '\\0' ";
  std::string path = script("big", big + "a; " + big + "b >&2; " + big + "c; " + big + "d >&2");
  Outcome r = run(path, {}, 120s);
  ASSERT_EQ(r.error, std::nullopt);
  ASSERT_EQ(r.out.size(), 8000000u);
  ASSERT_EQ(r.err.size(), 8000000u);
  EXPECT_EQ(r.out.find_first_not_of('a'), 4000000u);
  EXPECT_EQ(r.out.find_first_not_of('c', 4000000), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('b'), 4000000u);
  EXPECT_EQ(r.err.find_first_not_of('d', 4000000), std::string::npos);
}

TEST_F(ExecTest, PassesArgumentsWithoutAShell) {
  std::string path = script("args", "printf '[%s]\\n' \"$@\"");
  Outcome r = run(path, {"a b", "$(touch " + dir_ + "/x)", "--domain=other", "", ";ls"});
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, "[a b]\n[$(touch " + dir_ + "/x)]\n[--domain=other]\n[]\n[;ls]\n");
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
}

TEST_F(ExecTest, FindsProgramsThroughPath) {
  fs::create_directory(dir_ + "/a");
  fs::create_directory(dir_ + "/b");
  fs::create_directory(dir_ + "/c");
  // Not a regular executable file: a directory and a file without execute bits come
  // first and are passed over.
  fs::create_directory(dir_ + "/a/prog");
  script("b/prog", "echo b", 0644);
  std::string found = script("c/prog", "echo c");
  ::setenv("PATH", (dir_ + "/nonexistent:" + dir_ + "/a:" + dir_ + "/b:" + dir_ + "/c").c_str(), 1);

  auto path = lookPath("prog");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, found);
  Outcome r = run("prog", {});
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, "c\n");

  r = run("virsh-not-here", {});
  EXPECT_EQ(r.error, "exec: \"virsh-not-here\": executable file not found in $PATH");
  EXPECT_EQ(r.ending, Ending::kNotStarted);
  EXPECT_EQ(r.startErrno, ENOENT);

  // A file without execute bits is "not found" by the search, but a path names it as is.
  ::setenv("PATH", (dir_ + "/b").c_str(), 1);
  EXPECT_EQ(run("prog", {}).error, "exec: \"prog\": executable file not found in $PATH");
  r = run(dir_ + "/b/prog", {});
  EXPECT_EQ(r.error, "fork/exec " + dir_ + "/b/prog: permission denied");
  EXPECT_EQ(r.ending, Ending::kNotStarted);
  EXPECT_EQ(r.startErrno, EACCES);
  EXPECT_EQ(run(dir_ + "/missing", {}).error,
            "fork/exec " + dir_ + "/missing: no such file or directory");
}

TEST_F(ExecTest, EmptyPathEntryIsTheWorkingDirectory) {
  script("here", "echo here");
  std::string old = fs::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ::setenv("PATH", "/nonexistent::", 1);
  Outcome r = run("here", {});
  ::setenv("PATH", "/nonexistent:", 1);
  Outcome trailing = run("here", {});
  ::setenv("PATH", "", 1);
  Outcome empty = run("here", {});
  ::unsetenv("PATH");
  Outcome unset = run("here", {});
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, "here\n");
  EXPECT_EQ(trailing.error, std::nullopt);
  // No PATH at all names no directory, not the working one.
  EXPECT_EQ(empty.error, "exec: \"here\": executable file not found in $PATH");
  EXPECT_EQ(unset.error, "exec: \"here\": executable file not found in $PATH");
}

TEST_F(ExecTest, ChildInheritsEnvironmentAndDirectoryButNotStdinOrDescriptors) {
  ::setenv("VUX_EXEC_PROBE", "probe value", 1);
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  std::string path = script("env",
                            "echo \"$VUX_EXEC_PROBE\"; pwd; readlink /proc/self/fd/0; "
                            "cat; exec ls /proc/self/fd");
  std::string old = fs::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Outcome r = run(path, {}, 60s);
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ::close(57);
  ::close(leaked);
  ASSERT_EQ(r.error, std::nullopt);
  // ls itself holds descriptor 3 for the listing.
  EXPECT_EQ(r.out, "probe value\n" + fs::canonical(dir_).string() + "\n/dev/null\n0\n1\n2\n3\n");
}

// A script on standard input: read whole, even when far larger than a pipe holds, and a
// child that ignores its input still ends; no descriptor of the input leaks beyond fd 0.
TEST_F(ExecTest, InputFeedsStandardInput) {
  std::string big(3 << 20, 'x');
  big += "\nend\n";
  Outcome r = runWithInput(script("wc", "exec wc -c"), {}, big, 60s);
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, std::to_string(big.size()) + "\n");

  Outcome ignored = runWithInput(script("quiet", "echo done; exec ls /proc/self/fd"), {}, big, 60s);
  ASSERT_EQ(ignored.error, std::nullopt);
  EXPECT_EQ(ignored.out, "done\n0\n1\n2\n3\n");

  Outcome empty = runWithInput(script("cat", "exec cat"), {}, "", 60s);
  ASSERT_EQ(empty.error, std::nullopt);
  EXPECT_EQ(empty.out, "");
}

TEST_F(ExecTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldInt = ::signal(SIGINT, SIG_IGN);
  std::string path = script("sig", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  Outcome r = run(path, {});
  ::signal(SIGINT, oldInt);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ExecTest, TimeLimitKillsTheChildAndWhatItStarted) {
  // The background sleep keeps the output pipe open: the limit must not wait for it.
  std::string path = script("hang", "echo started; sleep 600 & sleep 600");
  auto start = std::chrono::steady_clock::now();
  Outcome r = run(path, {}, 300ms);
  EXPECT_EQ(r.error, "timed out after 300ms");
  EXPECT_EQ(r.ending, Ending::kTimedOut);
  EXPECT_FALSE(r.exited());
  // Far below the sleeps: the run did not wait for either of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);

  r = run(script("quick", "echo done"), {}, 60s);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.out, "done\n");
}

// The limit covers the whole run: a child that closes its output and keeps running is
// killed too, and an argument holding a NUL byte (which the kernel would cut short, so
// that another argument than the one given reaches the program) is refused unrun.
TEST_F(ExecTest, LimitCoversTheWaitAndNulArgumentsAreRefused) {
  std::string quiet = script("quiet", "exec >&- 2>&-; sleep 600");
  auto start = std::chrono::steady_clock::now();
  Outcome r = run(quiet, {}, 300ms);
  EXPECT_EQ(r.error, "timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);

  std::string marker = dir_ + "/ran";
  std::string touch = script("touch", "touch " + marker + "; echo \"$1\"");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {
      {"NUL inside", {"--domain", std::string("vm\0other", 8)}},
      {"NUL alone", {std::string(1, '\0')}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    r = run(touch, c.args, 60s);
    EXPECT_EQ(r.error, "fork/exec " + touch + ": invalid argument");
    EXPECT_EQ(r.ending, Ending::kNotStarted);
    EXPECT_EQ(r.startErrno, EINVAL);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Output beyond the memory the daemon may take is a failed run, not a throw, and the
// child is ended and reaped rather than left behind as a zombie.
TEST_F(ExecTest, OutputBeyondMemoryFailsTheRunAndLeavesNoChild) {
  if (sanitizer::kActive) {
    GTEST_SKIP() << sanitizer::kActive
                 << " reserves address space of its own: an address-space limit measures it";
  }
  EXPECT_EXIT(
      {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::getpagesize() + (96 << 20);
        ::setrlimit(RLIMIT_AS, &lim);
        Outcome r = run("sh", {"-c", "exec yes 0123456789abcdef"}, 120s);
        bool failed = r.error.has_value() && r.out.empty();
        bool noChild = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        std::_Exit(failed && noChild ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A cap on the output: a child that prints more on either stream is killed (with what it
// started) and the run fails at once; exactly the cap is still read whole.
TEST_F(ExecTest, OutputCapKillsTheChild) {
  const std::string marker = dir_ + "/still-running";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> error;
    size_t outSize;
  } cases[] = {
      {"exactly the cap", "head -c 1048576 /dev/zero", std::nullopt, 1048576},
      {"one byte more", "head -c 1048577 /dev/zero; sleep 600", "output exceeds 1048576 bytes", 0},
      {"endless output", "(sleep 2; touch " + marker + ") & exec yes",
       "output exceeds 1048576 bytes", 0},
      {"endless standard error", "exec yes >&2", "output exceeds 1048576 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Outcome r = run(script("print", c.body), {}, 120s, 1 << 20);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ending, c.error ? Ending::kTooLarge : Ending::kExited);
    EXPECT_EQ(r.out.size(), c.outSize);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(marker)) << "what the child started was killed with it";
}

TEST_F(ExecTest, ManyThreadsRunAtOnce) {
  std::string path = script("id", "printf '%s' \"$1\"; printf 'e%s' \"$1\" >&2");
  constexpr int kThreads = 6, kRuns = 8;
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        std::string id = std::to_string(t * 100 + i);
        Outcome r = run(path, {id}, 120s);
        if (!r.error && r.out == id && r.err == "e" + id) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRuns) << "thread " << t;
}

}  // namespace
}  // namespace vux::exec
