#!/bin/busybox sh
# shellcheck shell=dash
# A test guest's whole userland: brings eth0 up with the address on the kernel command
# line (vux.ip=ADDRESS/PREFIX), then runs each line that arrives on the second serial port
# as a shell command and answers with its output and a closing "@@vux-end STATUS" line.
# IPv6 is off so that the guest sends nothing on its own: every frame it sends is one the
# suite asked for.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci failover \
  net_failover virtio_net; do
  insmod /lib/modules/$m.ko
done
address=$(sed -n 's/.*vux\.ip=\([^ ]*\).*/\1/p' /proc/cmdline)
ip link set lo up
ip addr add "$address" dev eth0
ip link set eth0 up
exec 3<>/dev/ttyS1
stty -F /dev/ttyS1 raw -echo
# Only now: a serial port no one holds open drops what arrives on it.
echo "vux-guest up $address" >/dev/ttyS0
while IFS= read -r line <&3; do
  out=$(sh -c "$line" 2>&1)
  printf '%s\n@@vux-end %s\n' "$out" "$?" >&3
done
echo "vux-guest agent gone" >/dev/ttyS0
poweroff -f
