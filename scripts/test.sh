#!/usr/bin/env bash
# What a contributor runs after a change (as root: several tests make network namespaces,
# one starts libvirtd). Installs what the build and the tests need (scripts/setup.sh),
# builds the daemon, the rules tool and the tests with warnings as errors in build/, and
# runs every test under CTest: the library tests, the daemon over TCP, the rules tool on a
# namespace host, the end-to-end suites with real Prometheus servers, the package's file
# and least-privilege tests, the Prometheus rule tests and the real-hypervisor suite.
# Slow suites start first and run beside the rest.
#   bash scripts/test.sh [CTEST ARGUMENTS...]      e.g. -R collector, or -E hypervisor
# The build folder is build/ (VUX_BUILD to change it). A compiler cache is used when
# installed (setup installs ccache); CCACHE_DISABLE=1 turns it off.
# scripts/ci.sh runs this, then lint, the package check, the sanitizers and fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VUX_BUILD:-build}
bash scripts/setup.sh

configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_WERROR=ON)
# A new folder gets Ninja; one made before keeps its generator.
[[ -f $build/CMakeCache.txt ]] || configure+=(-G Ninja)
if command -v ccache >/dev/null; then
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The test programs' precompiled header is cached too.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
fi
start=$SECONDS
mkdir -p "$build"
cmake -S . -B "$build" "${configure[@]}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)"
echo "test: configured and built in $((SECONDS - start)) s"

# Most tests wait on processes, sockets and namespaces rather than compute, so CTest runs
# more at once than there are cores; the costs set in the CMake files start the slow
# suites first.
cd "$build"
ctest --output-on-failure -j"${VUX_TEST_JOBS:-$(($(nproc) * 2))}" "$@" 2>&1 | tee ctest.log
exit "${PIPESTATUS[0]}"
