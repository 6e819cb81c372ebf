#!/usr/bin/env bash
# The HTTP front end under load, ours against the landed server built from git `main` in
# the same run: 10,000 idle keep-alive connections plus 200 keep-alive scrapers for 60 s,
# all on the loopback of a network namespace of its own.
# usage: bench/http_front.sh [IDLE SCRAPERS SECONDS]      (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVUX_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target vux-bw-exporter http_load
# The landed server: the tree of `main`, built apart with the same options.
rm -rf build-bench/landed-src
mkdir -p build-bench/landed-src
git archive main | tar -x -C build-bench/landed-src
cmake -S build-bench/landed-src -B build-bench/landed -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench/landed -j"$(nproc)" --target vux-bw-exporter
/usr/bin/python3 bench/http_front.py build-bench/bench/http_load \
  "landed=build-bench/landed/vux-bw-exporter" "ours=build-bench/vux-bw-exporter" "$@"
