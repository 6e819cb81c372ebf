#!/usr/bin/env bash
# Runs least_privilege_test.py inside the host namespace of a demo host made with
# `ip netns` (real root tools, so that setpriv can drop to an unprivileged user whose
# capabilities count against that host's network namespace).
#   least_privilege.sh BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "$1")
if [[ $EUID -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "needs root and setpriv" >&2
  exit 77
fi
prefix="vuxlp$$"
work=$(mktemp -d /tmp/vux-lp.XXXXXX)
cleanup() {
  "$root/demo/host.sh" down "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT
"$root/demo/host.sh" up "$prefix" "$work"
# The unprivileged user reads the test driver's node description and runs the binary.
chmod 0755 "$work"
chmod 0644 "$work"/*
ip netns exec "$prefix-host" /usr/bin/python3 "$here/least_privilege_test.py" \
  --binary "$binary" --work "$work" --prefix "$prefix"
