#!/usr/bin/env bash
# What the real-hypervisor suite needs on the machine, as Debian packages. Sourced by
# run.sh; `packages.sh install` installs whatever of the list is missing.
#   libvirt-daemon-system-sysv keeps systemd out; the suite starts libvirtd itself.
#   dbus and polkitd answer libvirt's read-only access check for the service user.
VUX_HYPERVISOR_PACKAGES=(libvirt-daemon-system libvirt-daemon-system-sysv libvirt-clients
  qemu-system-x86 busybox-static dbus polkitd nftables iproute2 iputils-ping util-linux)

hypervisor_missing_packages() {
  local p
  for p in "${VUX_HYPERVISOR_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      echo "$p"
  done
}

hypervisor_install_packages() {
  local missing
  mapfile -t missing < <(hypervisor_missing_packages)
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

if [[ ${BASH_SOURCE[0]} == "$0" && ${1:-} == install ]]; then
  set -euo pipefail
  hypervisor_install_packages
fi
