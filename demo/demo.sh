#!/usr/bin/env bash
# Sets up this machine, builds the daemon and runs it on a demo host made of network
# namespaces: four VMs (libvirt's test driver), five taps on a bridge with real traffic
# to an "internet" namespace and between VMs, transit rules in bridge vux_accounting,
# and a local account service. A Prometheus on the demo host scrapes it with the
# project's recording rules and alerts; its web UI is forwarded to this machine's loopback.
# Prints a per-VM summary from a real scrape and where to look in a browser, then keeps
# serving until interrupted, and removes everything it made on the way out.
#   VUX_DEMO_PREFIX   namespace prefix (default vuxdemo)
#   VUX_DEMO_UI_PORT  loopback port of the Prometheus web UI on this machine (default 19090)
#   VUX_DEMO_SECONDS  end after this many seconds instead of following the log
set -euo pipefail
# Job control: every background job gets a process group of its own, so the clean-up can
# end each with everything it started (a build's compilers, a tail, a forwarder), and a
# Ctrl-C reaches only this script, which then cleans up.
set -m
cd "$(dirname "$0")/.."
root=$PWD
prefix=${VUX_DEMO_PREFIX:-vuxdemo}
ui_port=${VUX_DEMO_UI_PORT:-19090}
listen=127.0.0.1:9101

work=$(mktemp -d /tmp/vux-demo.XXXXXX)
cleaned=
cleanup() {
  [[ -n $cleaned ]] && return
  cleaned=1
  set +m
  trap '' INT TERM HUP
  set +e
  echo "== removing the demo host" >&2
  local pid
  for pid in $(jobs -p); do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null; done
  # The namespaces next: that ends everything still running inside them.
  "$root/demo/host.sh" down "$prefix" >/dev/null 2>&1
  sleep 0.2
  for pid in $(jobs -p); do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Long steps run as jobs and are waited for, so a signal is acted on at once rather than
# when the step ends.
step() {
  "$@" &
  wait $!
}

echo "== installing what is missing (scripts/setup.sh)"
step bash scripts/setup.sh
echo "== building the daemon in build/ (the first build takes several minutes on 2 cores, later ones seconds)"
started=$SECONDS
step cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step cmake --build build --target vux-bw-exporter -j"$(nproc)"
echo "== built in $((SECONDS - started)) s"

echo "== building the demo host ($prefix-*)"
"$root/demo/host.sh" down "$prefix"
"$root/demo/host.sh" up "$prefix" "$work"
host="$prefix-host"

# Traffic: every VM pings the internet over IPv4 and IPv6 (transit) and its neighbour
# (internal traffic, counted by the taps only); each NIC with its own packet size, so the
# VMs differ in a graph.
size=200
while IFS=$'\t' read -r ns _ _ _; do
  size=$((size + 200))
  ip netns exec "$ns" ping -q -i 0.2 -s "$size" 198.51.100.254 >/dev/null 2>&1 &
  ip netns exec "$ns" ping -q -6 -i 0.5 2001:db8::fe >/dev/null 2>&1 &
  ip netns exec "$ns" ping -q -i 0.3 198.51.100.1 >/dev/null 2>&1 &
done <"$work/nics.tsv"

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
ip netns exec "$host" "$root/demo/account_service.py" "$work/vms.tsv" "$token" "$work/port" &
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done

ip netns exec "$host" env LIBVIRT_DEFAULT_URI="test://$work/node.xml" CORVANE_API_TOKEN="$token" \
  "$root/build/vux-bw-exporter" -listen "$listen" -corvane-url "http://127.0.0.1:$(cat "$work/port")" \
  2>"$work/daemon.log" &
scrape() { ip netns exec "$host" curl -sf "http://$listen/metrics"; }
for _ in $(seq 100); do scrape >/dev/null 2>&1 && break; sleep 0.1; done
sleep 3

# Prometheus on the demo host, with the rules and alerts, scraping every 5 s.
mkdir -p "$work/prometheus"
cat >"$work/prometheus/prometheus.yml" <<CONFIG
global:
  scrape_interval: 5s
  evaluation_interval: 5s
rule_files:
  - $root/deploy/prometheus/vux-rules.yml
  - $root/deploy/prometheus/vux-alerts.yml
scrape_configs:
  - job_name: vux
    static_configs:
      - targets: ['$listen']
CONFIG
ip netns exec "$host" prometheus --config.file="$work/prometheus/prometheus.yml" \
  --storage.tsdb.path="$work/prometheus/data" --web.listen-address=127.0.0.1:9090 \
  >"$work/prometheus/log" 2>&1 &
"$root/demo/forward.py" "$ui_port" "$host" 9090 &

echo
echo "== daemon log"
cat "$work/daemon.log"
echo
echo "== per-VM traffic from one scrape"
scrape | "$root/demo/summary.py"
echo
echo "Scrape it yourself:  ip netns exec $host curl -s http://$listen/metrics"
echo "Dump the tables:     kill -USR1 (accounts) / -USR2 (taps) $(ip netns pids "$host" | xargs -r ps -o pid=,comm= -p | awk '/vux-bw/{print $1}')"
ui="http://127.0.0.1:$ui_port"
echo
echo "In a browser on this machine (from elsewhere: ssh -L $ui_port:127.0.0.1:$ui_port THIS-MACHINE):"
echo "  per-VM traffic:   $ui/graph?g0.expr=sum%20by%20(vm%2C%20account)%20(vm%3Avux_vm_bytes%3Arate5m)%20*%208&g0.tab=0&g0.range_input=15m"
echo "  per-account:      $ui/graph?g0.expr=account%3Avux_vm_bytes%3Arate5m%20*%208&g0.tab=0&g0.range_input=15m"
echo "  rules and alerts: $ui/rules  $ui/alerts"
echo "  (rates fill in over the first minutes; the Grafana dashboard is deploy/grafana/vux-bandwidth.json)"
echo
if [[ -n "${VUX_DEMO_SECONDS:-}" ]]; then
  sleep "$VUX_DEMO_SECONDS" &
  wait $!
  exit 0
fi
echo "Following the daemon's log; Ctrl-C stops the demo and removes the demo host."
tail -n 0 -f "$work/daemon.log" &
wait
