#!/usr/bin/env bash
# The real-hypervisor suite: libvirtd and QEMU guests (TCG) in network namespaces of their
# own, the packaged transit-rules hook, the exporter as the service user.
#   run.sh DAEMON TOOL HOOK [unittest arguments]
#   run.sh DAEMON TOOL HOOK --bench ROUNDS    (what the hook adds to a VM start, measured)
# DAEMON and TOOL are the built binaries, HOOK the build tree's generated hook script.
# Needs root; installs the packages it lacks (packages.sh). The kernel is kept in
# $VUX_HYPERVISOR_CACHE (default /var/cache/vux-hypervisor) between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
daemon=$(realpath "$1")
tool=$(realpath "$2")
hook=$(realpath "$3")
shift 3
if [[ $EUID -ne 0 ]]; then
  echo "needs root (libvirtd, network namespaces, the hook under /etc)" >&2
  exit 77
fi
if [[ ! -c /dev/net/tun ]]; then
  echo "needs /dev/net/tun for the guests' taps" >&2
  exit 77
fi
# What an earlier run left when it was killed outright (no trap runs on SIGKILL).
for old in /tmp/vux-hypervisor.*; do
  [[ -f $old/owner ]] || continue
  read -r pid oldprefix <"$old/owner"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "cleaning up after an earlier run ($old)" >&2
    /usr/bin/python3 "$here/hypervisor_test.py" --work "$old" --cleanup || true
    /usr/bin/python3 "$root/testing/nshost/nshost.py" --named "$oldprefix" --down
    rm -rf "$old"
  fi
done
# (One that has exited but that init has not reaped yet does not count.)
if pgrep -x -r D,R,S,T libvirtd >/dev/null; then
  echo "a libvirtd already runs on this machine; the suite starts its own" >&2
  exit 1
fi
# shellcheck source=packages.sh
. "$here/packages.sh"
hypervisor_install_packages

prefix="hyper$$"
work=$(mktemp -d /tmp/vux-hypervisor.XXXXXX)
chmod 0755 "$work"  # QEMU runs as libvirt-qemu and opens the console files here
echo "$$ $prefix" >"$work/owner"
tests=
# shellcheck disable=SC2317  # the trap runs it
cleanup() {
  if [[ -n $tests ]] && kill -0 "$tests" 2>/dev/null; then
    # The cases' own tear-down stops the guests and libvirtd first.
    kill -TERM "$tests" 2>/dev/null || true
    wait "$tests" 2>/dev/null || true
  fi
  /usr/bin/python3 "$here/hypervisor_test.py" --work "$work" --cleanup || true
  /usr/bin/python3 "$root/testing/nshost/nshost.py" --named "$prefix" --down
  if [[ -n ${VUX_HYPERVISOR_KEEP:-} ]]; then
    echo "work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$here/guest_image.sh" "${VUX_HYPERVISOR_CACHE:-/var/cache/vux-hypervisor}" "$work/image" >&2
chmod 0755 "$work/image"
# The bridge br0 with uplink0 to $prefix-inet; the chain exists, empty. IPv6 off in both
# namespaces so that no interface sends anything the cases did not ask for.
/usr/bin/python3 "$root/testing/nshost/nshost.py" --named "$prefix" -n 0 --uplink --no-rules
for ns in "$prefix-host" "$prefix-inet"; do
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
done
# In the background, so that a signal reaches the trap at once rather than after the run.
ip netns exec "$prefix-host" /usr/bin/python3 "$here/hypervisor_test.py" --work "$work" \
  --prefix "$prefix" --image "$work/image" --daemon "$daemon" --tool "$tool" --hook "$hook" \
  "$@" &
tests=$!
set +e
wait "$tests"
status=$?
set -e
exit $status
