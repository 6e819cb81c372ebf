// Cost of starting a program from a big process: exec::run of /bin/true while the caller
// holds a touched heap of 0 or 200 MiB, beside a plain fork + execve + waitpid of the same
// program as the peer. exec_bench uses the daemon's start (the child shares the memory
// until execve); exec_bench_fork is the same source over the forking start.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "exec/exec.h"

extern char** environ;

namespace {

constexpr const char* kTrue = "/bin/true";

// A heap of `mib` MiB with every page written, so a fork has its page tables to copy.
struct Heap {
  explicit Heap(long mib) : size(static_cast<size_t>(mib) << 20) {
    if (size == 0) return;
    data = static_cast<char*>(std::malloc(size));
    if (data != nullptr) std::memset(data, 1, size);
  }
  ~Heap() { std::free(data); }
  size_t size;
  char* data = nullptr;
};

void BM_ExecRun(benchmark::State& state) {
  Heap heap(state.range(0));
  for (auto _ : state) {
    auto r = vux::exec::run(kTrue, {});
    if (r.error) state.SkipWithError(r.error->c_str());
  }
  benchmark::DoNotOptimize(heap.data);
}

void BM_ForkPeer(benchmark::State& state) {
  Heap heap(state.range(0));
  char* argv[] = {const_cast<char*>(kTrue), nullptr};
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(kTrue, argv, environ);
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("fork peer failed");
    }
  }
  benchmark::DoNotOptimize(heap.data);
}

BENCHMARK(BM_ExecRun)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ForkPeer)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
