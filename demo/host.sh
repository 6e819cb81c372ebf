#!/usr/bin/env bash
# Builds (or tears down) a demo KVM host out of network namespaces, without touching the
# machine's own network (testing/nshost/nshost.py builds it):
#   <prefix>-host   the "host": bridge br0, one tap per VM NIC, the uplink, and the
#                   bridge vux_accounting table whose forward chain counts transit traffic
#   <prefix>-inet   the "internet" behind the uplink (198.51.100.254, 2001:db8::fe)
#   <prefix>-vmN    one namespace per VM NIC, its eth0 paired with the tap on the host
# It also writes a libvirt test-driver node description naming the VMs and their taps.
#
#   host.sh up   PREFIX WORKDIR   builds it; WORKDIR/node.xml, WORKDIR/vms.tsv, WORKDIR/nics.tsv
#   host.sh down PREFIX           removes every namespace it made
#
# VMs: name, account, taps. Tap names follow the transit comment grammar (tapNAME-N).
# A fleet builds several hosts with other VMs: VUX_HOST_VMS holds one "name account taps"
# line per VM, and VUX_HOST_FIRST_NIC (default 1) numbers the NICs, their namespaces
# (<prefix>-vmN) and addresses (198.51.100.N, 2001:db8::N), so hosts can differ.
set -euo pipefail
nshost="$(cd "$(dirname "$0")/.." && pwd)/testing/nshost/nshost.py"

VMS="web-1 acme tapweb1-0 tapweb1-1
db-2 acme tapdb2-0
mail-3 globex tapmail3-0
batch-4 initech tapbatch4-0"

case "${1:-}" in
  up) /usr/bin/python3 "$nshost" --named "$2" --work "$3" --uplink \
        --first-nic "${VUX_HOST_FIRST_NIC:-1}" --vms - <<<"${VUX_HOST_VMS:-$VMS}" ;;
  down) /usr/bin/python3 "$nshost" --named "$2" --down ;;
  *) echo "usage: $0 up PREFIX WORKDIR | down PREFIX" >&2; exit 2 ;;
esac
