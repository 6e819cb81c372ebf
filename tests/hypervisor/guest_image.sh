#!/usr/bin/env bash
# Builds the guests' boot files from Debian packages, without installing any:
#   guest_image.sh CACHE OUT
# CACHE keeps the unpacked cloud kernel between runs (one download per kernel version);
# OUT receives vmlinuz and initrd.img (busybox, the virtio network modules and /init).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
out=$2
mkdir -p "$cache" "$out"

# The versioned kernel package the cloud metapackage depends on.
pkg=$(apt-cache depends linux-image-cloud-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
[[ -n $pkg ]] || { echo "no kernel package behind linux-image-cloud-amd64" >&2; exit 1; }
version=${pkg#linux-image-}
tree="$cache/$pkg"
if [[ ! -f $tree/.done ]]; then
  rm -rf "$tree" "$cache/download"
  mkdir -p "$cache/download"
  (cd "$cache/download" && apt-get download "$pkg" 2>/dev/null)
  dpkg-deb -x "$cache/download/${pkg}_"*.deb "$tree"
  rm -rf "$cache/download"
  touch "$tree/.done"
fi
cp "$tree/boot/vmlinuz-$version" "$out/vmlinuz"

root=$(mktemp -d "$out/initrd.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,lib/modules}
cp /bin/busybox "$root/bin/busybox"
# The package has no modules.dep: /init loads these in dependency order.
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci failover \
  net_failover virtio_net; do
  f=$(find "$tree/lib/modules/$version" -name "$m.ko" | head -n1)
  [[ -n $f ]] || { echo "module $m missing from $pkg" >&2; exit 1; }
  cp "$f" "$root/lib/modules/"
done
install -m 0755 "$here/guest_init.sh" "$root/init"
(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$out/initrd.img"
