#!/usr/bin/env bash
# Builds a throw-away "host" inside a fresh user+network+mount namespace: a bridge, tap
# interfaces attached to it, the bridge table vux_accounting with per-tap transit rules,
# and optionally real traffic between a few guest namespaces. Then it runs the given
# command inside that namespace (where /sys/class/net and `nft` show this host only).
#
#   nshost.sh [-n TAPS] [-t TRAFFIC_VMS] [-c PINGS] [-b BATCH] [-- command [args...]]
#
#   -n TAPS         tap interfaces to create (default 4)
#   -t TRAFFIC_VMS  how many of them get a guest namespace with an address and ping
#                   their neighbours (default 2; needs at least 2 to make traffic)
#   -c PINGS        ping packets each traffic guest sends to each other one (default 3)
#   -b BATCH        rules per `nft -f` batch (default 200; a user namespace refuses
#                   batches of thousands with "Message too long")
#
# Names: guest i (from 0) is VM "vm-%04x" with tap "tap%04x-0". The command sees
# VUX_NSHOST_TAPS (space-separated tap names) and VUX_NSHOST_VMS (matching VM names).
# Without a command it prints one "VM TAP" line per tap and exits. Guest addresses are
# in 10.213.0.0/16 and exist only inside the namespace.
set -euo pipefail

if [[ -z "${VUX_NSHOST_INSIDE:-}" ]]; then
  # Re-enter in new namespaces; everything below lives and dies with them.
  exec unshare -rnm --propagation private env VUX_NSHOST_INSIDE=1 "$0" "$@"
fi

taps=4 traffic=2 pings=3 batch=200
while getopts "n:t:c:b:" opt; do
  case "$opt" in
    n) taps=$OPTARG ;;
    t) traffic=$OPTARG ;;
    c) pings=$OPTARG ;;
    b) batch=$OPTARG ;;
    *) echo "usage: $0 [-n TAPS] [-t TRAFFIC_VMS] [-c PINGS] [-b BATCH] [-- command...]" >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))
((traffic <= taps)) || traffic=$taps

# A sysfs of this network namespace, so /sys/class/net lists our interfaces only.
mount -t sysfs sysfs /sys
# Private netns mount point for the guest namespaces.
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns

ip link set lo up
ip link add br-vux type bridge
ip addr add 10.213.255.254/16 dev br-vux
ip link set br-vux up

tap_names=() vm_names=()
for ((i = 0; i < taps; i++)); do
  tap_names+=("$(printf 'tap%04x-0' "$i")")
  vm_names+=("$(printf 'vm-%04x' "$i")")
done

# Interfaces in one `ip -batch` run: veth pairs for the traffic guests (the tap end stays
# here, the other end goes into the guest), plain tap devices for the rest.
{
  for ((i = 0; i < taps; i++)); do
    t=${tap_names[i]}
    if ((i < traffic)); then
      echo "link add $t type veth peer name g$i"
    else
      echo "tuntap add dev $t mode tap"
    fi
    echo "link set $t master br-vux"
    echo "link set $t up"
  done
} | ip -batch -

for ((i = 0; i < traffic; i++)); do
  ns="guest$i"
  ip netns add "$ns"
  ip link set "g$i" netns "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "g$i" name eth0
  ip -n "$ns" addr add "10.213.$((i / 250)).$((i % 250 + 1))/16" dev eth0
  ip -n "$ns" addr add "fd00:213::$((i + 1))/64" dev eth0 nodad
  ip -n "$ns" link set eth0 up
done

# The accounting table as an operator would write it: per tap, what it sends (enters the
# bridge from it) is "out", what it receives (leaves the bridge through it) is "in".
nft -f - <<'NFT'
add table bridge vux_accounting
add chain bridge vux_accounting forward { type filter hook forward priority 0; policy accept; }
NFT
rules=()
for t in "${tap_names[@]}"; do
  rules+=("add rule bridge vux_accounting forward iifname \"$t\" meta protocol ip counter comment \"$t-transit-out\"")
  rules+=("add rule bridge vux_accounting forward oifname \"$t\" meta protocol ip counter comment \"$t-transit-in\"")
  rules+=("add rule bridge vux_accounting forward iifname \"$t\" meta protocol ip6 counter comment \"$t-transit-out-v6\"")
  rules+=("add rule bridge vux_accounting forward oifname \"$t\" meta protocol ip6 counter comment \"$t-transit-in-v6\"")
done
for ((k = 0; k < ${#rules[@]}; k += batch)); do
  printf '%s\n' "${rules[@]:k:batch}" | nft -f -
done

# Real traffic, guest to guest across the bridge, over IPv4 and IPv6.
for ((i = 0; i < traffic; i++)); do
  for ((j = 0; j < traffic; j++)); do
    ((i == j)) && continue
    ip netns exec "guest$i" ping -q -c "$pings" -i 0.2 -W 2 "10.213.$((j / 250)).$((j % 250 + 1))" >/dev/null ||
      echo "nshost: IPv4 ping guest$i -> guest$j failed" >&2
    ip netns exec "guest$i" ping -6 -q -c "$pings" -i 0.2 -W 2 "fd00:213::$((j + 1))" >/dev/null ||
      echo "nshost: IPv6 ping guest$i -> guest$j failed" >&2
  done
done

export VUX_NSHOST_TAPS="${tap_names[*]}"
export VUX_NSHOST_VMS="${vm_names[*]}"
if (($# == 0)); then
  for ((i = 0; i < taps; i++)); do echo "${vm_names[i]} ${tap_names[i]}"; done
  exit 0
fi
exec "$@"
