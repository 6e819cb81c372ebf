#!/usr/bin/env bash
# End-to-end run: builds a demo host in namespaces, then runs the suite inside its host
# namespace, where the daemon, the account service and two Prometheus servers live.
#   run.sh BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
prefix="vuxe2e$$"
work=$(mktemp -d /tmp/vux-e2e.XXXXXX)
cleanup() {
  "$root/demo/host.sh" down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT
"$root/demo/host.sh" up "$prefix" "$work"
ulimit -n "$(ulimit -Hn)"
ip netns exec "$prefix-host" /usr/bin/python3 "$here/e2e_test.py" \
  --binary "$binary" --work "$work" --prefix "$prefix" --root "$root"
