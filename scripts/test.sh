#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test; then the tests again
# under the sanitizers and a short fuzzing pass over every parser (FUZZ_SECONDS per
# target, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")
bash scripts/sanitize.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
