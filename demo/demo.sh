#!/usr/bin/env bash
# Sets up this machine, builds the daemon and runs it on a demo host made of network
# namespaces: four VMs (libvirt's test driver), five taps on a bridge with real traffic
# to an "internet" namespace and between VMs, transit rules in bridge vux_accounting,
# and a local account service. Prints a per-VM summary from a real scrape, then keeps
# serving until interrupted, and removes everything it made on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=${VUX_DEMO_PREFIX:-vuxdemo}
listen=127.0.0.1:9101

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vux-bw-exporter -j"$(nproc)"

work=$(mktemp -d /tmp/vux-demo.XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  set +e
  # The namespaces first: that ends everything running inside them.
  "$root/demo/host.sh" down "$prefix"
  kill $(jobs -p) 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$root/demo/host.sh" down "$prefix"
"$root/demo/host.sh" up "$prefix" "$work"
host="$prefix-host"

# Traffic: every VM pings the internet over IPv4 and IPv6 (transit) and its neighbour
# (internal traffic, counted by the taps only).
while IFS=$'\t' read -r ns _ _ _; do
  ip netns exec "$ns" ping -q -i 0.2 -s 400 198.51.100.254 >/dev/null 2>&1 &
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

echo
echo "== daemon log"
cat "$work/daemon.log"
echo
echo "== per-VM traffic from one scrape"
scrape | "$root/demo/summary.py"
echo
echo "Scrape it yourself:  ip netns exec $host curl -s http://$listen/metrics"
echo "Dump the tables:     kill -USR1 (accounts) / -USR2 (taps) $(ip netns pids "$host" | xargs -r ps -o pid=,comm= -p | awk '/vux-bw/{print $1}')"
echo "Following the daemon's log; Ctrl-C stops the demo and removes the demo host."
tail -n 0 -f "$work/daemon.log" &
wait
