#!/usr/bin/env bash
# Fleet run: two demo hosts and a monitoring namespace joined to each by a veth pair, then
# the fleet suite inside the monitoring namespace, where one Prometheus with the project's
# rules scrapes both daemons.
#   fleet_run.sh BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
prefix="vuxfl$$"
mon="$prefix-mon"
work=$(mktemp -d /tmp/vux-fleet.XXXXXX)
cleanup() {
  "$root/demo/host.sh" down "$prefix-a"
  "$root/demo/host.sh" down "$prefix-b"
  ip netns pids "$mon" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$mon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Host a: the demo's four VMs (accounts acme, globex, initech). Host b: two VMs of its own,
# numbered apart so that the VM migrating from a keeps an address no one on b has.
"$root/demo/host.sh" up "$prefix-a" "$work/a"
VUX_HOST_VMS=$'app-5 globex tapapp5-0\ncache-6 initech tapcache6-0' VUX_HOST_FIRST_NIC=11 \
  "$root/demo/host.sh" up "$prefix-b" "$work/b"

/usr/bin/python3 "$root/testing/fleet.py" link "$mon" "$prefix-a-host" "$prefix-b-host"

ulimit -n "$(ulimit -Hn)"
ip netns exec "$mon" /usr/bin/python3 "$here/fleet_test.py" \
  --binary "$binary" --work "$work" --prefix "$prefix" --root "$root"
