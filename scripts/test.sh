#!/usr/bin/env bash
# Sets up a fresh machine, builds everything with warnings as errors, lints the project's own
# code (formatting, clang-tidy) and runs every test; checks the Debian
# package; then runs the tests again under the sanitizers and a short fuzzing pass over
# every parser (FUZZ_SECONDS per target, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
bash scripts/lint.sh build
(cd build && ctest --output-on-failure -j"$(nproc)")
# The Debian package, built afresh from a copy of the tree, installed and purged here.
bash scripts/package-check.sh
bash scripts/sanitize.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
