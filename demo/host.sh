#!/usr/bin/env bash
# Builds (or tears down) a demo KVM host out of network namespaces, without touching the
# machine's own network:
#   <prefix>-host   the "host": bridge br0, one tap per VM NIC, the uplink, and the
#                   bridge vux_accounting table whose forward chain counts transit traffic
#   <prefix>-inet   the "internet" behind the uplink (198.51.100.254, 2001:db8::fe)
#   <prefix>-vmN    one namespace per VM NIC, its eth0 paired with the tap on the host
# It also writes a libvirt test-driver node description naming the VMs and their taps.
#
#   host.sh up   PREFIX WORKDIR   builds it; WORKDIR/node.xml, WORKDIR/vms.tsv
#   host.sh down PREFIX           removes every namespace it made
#
# VMs: name, account, taps. Tap names follow the transit comment grammar (tapNAME-N).
# A fleet builds several hosts with other VMs: VUX_HOST_VMS holds one "name account taps"
# line per VM, and VUX_HOST_FIRST_NIC (default 1) numbers the NICs, their namespaces
# (<prefix>-vmN) and addresses (198.51.100.N, 2001:db8::N), so hosts can differ.
set -euo pipefail

VMS=(
  "web-1 acme tapweb1-0 tapweb1-1"
  "db-2 acme tapdb2-0"
  "mail-3 globex tapmail3-0"
  "batch-4 initech tapbatch4-0"
)
if [[ -n "${VUX_HOST_VMS:-}" ]]; then
  mapfile -t VMS <<<"$VUX_HOST_VMS"
fi

up() {
  local prefix=$1 dir=$2
  local host="$prefix-host" inet="$prefix-inet"
  mkdir -p "$dir"
  ip netns add "$host"
  ip netns add "$inet"
  ip -n "$host" link set lo up
  ip -n "$inet" link set lo up
  ip -n "$host" link add br0 type bridge
  ip -n "$host" link set br0 up
  ip -n "$host" link add uplink0 type veth peer name eth0 netns "$inet"
  ip -n "$host" link set uplink0 master br0 up
  ip -n "$inet" addr add 198.51.100.254/24 dev eth0
  ip -n "$inet" addr add 2001:db8::fe/64 dev eth0 nodad
  ip -n "$inet" link set eth0 up

  local rules="$dir/rules.nft" n=$((${VUX_HOST_FIRST_NIC:-1} - 1))
  {
    echo "table bridge vux_accounting {"
    echo "  chain forward {"
    echo "    type filter hook forward priority 0; policy accept;"
  } >"$rules"
  : >"$dir/vms.tsv"
  : >"$dir/nics.tsv"
  {
    echo "<node>"
    for vm in "${VMS[@]}"; do
      read -r name account taps <<<"$vm"
      printf '%s\t%s\n' "$name" "$account" >>"$dir/vms.tsv"
      echo "  <domain type='test'><name>$name</name><memory>524288</memory>"
      echo "    <os><type>hvm</type></os><devices>"
      for tap in $taps; do
        n=$((n + 1))
        local ns="$prefix-vm$n"
        ip netns add "$ns"
        ip -n "$ns" link set lo up
        ip -n "$host" link add "$tap" type veth peer name eth0 netns "$ns"
        ip -n "$host" link set "$tap" master br0 up
        ip -n "$ns" addr add "198.51.100.$n/24" dev eth0
        ip -n "$ns" addr add "2001:db8::$n/64" dev eth0 nodad
        ip -n "$ns" link set eth0 up
        printf '%s\t%s\t%s\t%s\n' "$ns" "$tap" "198.51.100.$n" "2001:db8::$n" >>"$dir/nics.tsv"
        echo "      <interface type='ethernet'><target dev='$tap'/></interface>"
        for family in ip ip6; do
          local suffix=""
          [ "$family" = ip6 ] && suffix="-v6"
          echo "    iifname \"$tap\" oifname \"uplink0\" meta protocol $family counter comment \"$tap-transit-out$suffix\"" >>"$rules"
          echo "    iifname \"uplink0\" oifname \"$tap\" meta protocol $family counter comment \"$tap-transit-in$suffix\"" >>"$rules"
        done
      done
      echo "    </devices></domain>"
    done
    echo "</node>"
  } >"$dir/node.xml"
  {
    echo "  }"
    echo "}"
  } >>"$rules"
  ip netns exec "$host" nft -f "$rules"
}

down() {
  local prefix=$1
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^$prefix-(host|inet|vm[0-9]+)$" || true); do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

case "${1:-}" in
  up) up "$2" "$3" ;;
  down) down "$2" ;;
  *) echo "usage: $0 up PREFIX WORKDIR | down PREFIX" >&2; exit 2 ;;
esac
