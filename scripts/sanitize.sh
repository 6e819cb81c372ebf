#!/usr/bin/env bash
# Runs the tests under the sanitizers: the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan), and the threaded tests (locks, caches, periodic
# tasks, the HTTP server, the metrics handler, the registry, the collectors, the daemon and
# the rules tool) under ThreadSanitizer (build-tsan). Any report fails the test it comes from.
# The AddressSanitizer build starts children as the daemon does in production (lib/exec's
# shared-memory start); the ThreadSanitizer build forks instead (lib/exec/exec.cc says why).
#   bash scripts/sanitize.sh          both
#   bash scripts/sanitize.sh asan     one of them
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
((${#kinds[@]})) || kinds=(asan tsan)
jobs=$(nproc)

# Test binaries with threads of their own, and the programs their tests run.
tsan_targets=(sync_test log_test exec_test inventory_cache_test accounts_map_test
  accounts_fetch_test httpd_test prom_registry_test promhttp_handler_test collector_test
  runtime_collector_test startup_test vux-bw-exporter vux-transit-rules vux-bill)

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Configures a tree: Ninja for a new one, the compiler cache when installed.
configure() {
  local dir=$1 options=()
  shift
  [[ -f $dir/CMakeCache.txt ]] || options+=(-G Ninja)
  if command -v ccache >/dev/null; then
    options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" "$@" >/dev/null
}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}

# Builds quietly; shows the end of the log when the build fails.
build() {
  local dir=$1
  shift
  if ! cmake --build "$dir" -j"$jobs" "$@" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log" >&2
    return 1
  fi
}

for kind in "${kinds[@]}"; do
  case $kind in
    asan)
      configure build-asan -DVUX_ASAN=ON
      build build-asan
      # The real-hypervisor suite runs in the ordinary test run only: its guests' emulation
      # would take the CPU the sanitized tests need, and it starts libvirtd on the host.
      (cd build-asan && ctest --output-on-failure -j"$jobs" -E '^hypervisor$')
      ;;
    tsan)
      configure build-tsan -DVUX_TSAN=ON
      build build-tsan --target "${tsan_targets[@]}"
      # Only the binaries built above; the rest are listed as not built.
      (cd build-tsan && ctest --output-on-failure -j"$jobs" -E '_NOT_BUILT$|^e2e$|^hypervisor$')
      ;;
    *)
      echo "unknown sanitizer build: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
