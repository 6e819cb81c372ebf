#!/usr/bin/env bash
# Builds the daemon and the benchmarks, then prints every figure beside its peer,
# measured in this run:
#   scale.py           one scrape at 100/1,000/4,000 taps vs the floor and node_exporter,
#                      memory against scrapes (1,000 at the smallest size) and a plot,
#                      bench/scale.png
#   exposition_bench   encoding 100,000 samples per format vs prometheus-cpp
#   discovery_bench    one full virsh discovery at 10/100/1,000 domains
#   transit_rules.py   vux-transit-rules sync/check at 1,000 and 4,000 taps vs its floor
#   http_front.sh      10,000 idle connections and 200 scrapers vs the landed server (main)
#   http_bursts.py     a partial-head flood, gzip and shared-gathering bursts vs the same
#   bill_bench.py      vux-bill's month and week bills for 10/30/100 VMs against
#                      VictoriaMetrics and Prometheus, and the growth to 1,000/10,000 VMs
# usage: bench/run.sh [SIZES...]     (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench
# A build of its own, optimised, so the test build stays as it is.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVUX_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target vux-bw-exporter scrape_parts exposition_bench \
  discovery_bench vux-transit-rules vux-bill
cc -O2 -o build-bench/bench-floor bench/floor.c
echo "== one scrape, ours vs floor vs peer"
/usr/bin/python3 bench/scale.py build-bench/vux-bw-exporter build-bench/bench-floor --long 1000 \
  --plot bench/scale.png "$@"
echo "== exposition_bench"
build-bench/bench/exposition_bench
echo "== discovery_bench"
build-bench/bench/discovery_bench 10 100
echo "== vux-transit-rules at scale"
/usr/bin/python3 bench/transit_rules.py build-bench/vux-transit-rules 1000 4000
echo "== HTTP front end under load, ours vs the landed server"
bash bench/http_front.sh
echo "== HTTP bursts, the landed server vs ours"
/usr/bin/python3 bench/http_bursts.py build-bench/landed/vux-bw-exporter build-bench/vux-bw-exporter

echo "== vux-bill against VictoriaMetrics and Prometheus"
/usr/bin/python3 bench/bill_bench.py build-bench/vux-bill
