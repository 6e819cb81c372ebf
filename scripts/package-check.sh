#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the tree (nothing reused from another
# build: no build folder, no compiler cache), checks it with lintian, then installs,
# upgrades, removes and purges it on this machine and checks what each step leaves.
# Needs root; refuses to run where vux-bw-exporter is already installed.
#   scripts/package-check.sh [DEB]   with DEB: check that package instead of building one
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
say() { echo "package-check: $*"; }
[[ $EUID -eq 0 ]] || fail "needs root (it installs the package)"
if [[ "$(dpkg-query -W -f='${db:Status-Status}' vux-bw-exporter 2>/dev/null)" =~ ^(installed|config-files|half-.*|unpacked|triggers-.*)$ ]]; then
  fail "vux-bw-exporter is already installed here; remove it first"
fi

version=$(sed -n 's/^project(vux_bw_exporter VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || fail "no VERSION in the project() line of CMakeLists.txt"
arch=$(dpkg --print-architecture)
work=$(mktemp -d /tmp/vux-pkg.XXXXXX)
chmod 0755 "$work" # apt reads the .deb as its own user
made_libvirt_group=""
set_aside_group=vux-package-check-libvirt
libvirt_set_aside=""
cleanup() {
  if [[ "$(dpkg-query -W -f='${db:Status-Status}' vux-bw-exporter 2>/dev/null)" != not-installed ]] &&
    dpkg-query -W vux-bw-exporter >/dev/null 2>&1; then
    apt-get purge -y -q vux-bw-exporter >/dev/null 2>&1 || true
  fi
  [[ -z "$made_libvirt_group" ]] || groupdel libvirt 2>/dev/null || true
  [[ -z "$libvirt_set_aside" ]] || groupmod -n libvirt "$set_aside_group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- build, from a copy of the files git knows (tracked or new, not ignored) ----
build() {
  mkdir "$work/src"
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
      [[ -e "$f" ]] && printf '%s\0' "$f"
    done | xargs -0 cp -a --parents -t "$work/src"
  else
    tar -C "$tree" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
  fi
  start=$SECONDS
  (
    cd "$work/src"
    unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
    export CCACHE_DISABLE=1 DEB_BUILD_PROFILES=nocheck
    export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)"
    dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1
  ) || { tail -40 "$work/build.log"; fail "dpkg-buildpackage failed (log above)"; }
  build_s=$((SECONDS - start))
  deb="$work/vux-bw-exporter_${version}_${arch}.deb"
  [[ -f "$deb" ]] || fail "no $(basename "$deb") (the version must come from CMakeLists.txt)"
  say "built $(basename "$deb") in ${build_s}s"
}
if (($# == 0)); then
  build
else
  build_s=0
  deb="$work/$(basename "$1")"
  cp "$1" "$deb"
fi

start=$SECONDS
lintian --fail-on error,warning --tag-display-limit 0 "$deb" ||
  fail "lintian: errors or warnings not overridden in debian/vux-bw-exporter.lintian-overrides"
lintian_s=$((SECONDS - start))
say "lintian: no errors, no warnings beyond the overridden ones (${lintian_s}s)"

# ---- what the package may touch, to compare before install and after purge ----
snapshot() {
  find /etc /lib/systemd /usr/lib/systemd /usr/bin /usr/share/doc /var/lib/systemd \
    -xdev -path /etc/ld.so.cache -prune -o -print 2>/dev/null | sort
  getent passwd
  getent group
  dpkg-statoverride --list
}

check_installed() {
  local pw
  [[ "$(dpkg-query -W -f='${Version}' vux-bw-exporter)" == "$1" ]] ||
    fail "dpkg -s shows $(dpkg-query -W -f='${Version}' vux-bw-exporter), want $1"
  vux-bw-exporter -h 2>"$work/help" || fail "vux-bw-exporter -h exits $?"
  grep -qx 'Usage of vux-bw-exporter:' "$work/help" || fail "no usage from -h"
  [[ "$(command -v vux-bw-exporter)" == /usr/bin/vux-bw-exporter ]] || fail "not in /usr/bin"
  /usr/sbin/vux-transit-rules -h 2>"$work/help" || fail "vux-transit-rules -h exits $?"
  [[ -x /etc/libvirt/hooks/qemu.d/vux-transit-rules ]] || fail "no libvirt hook for the transit rules"
  /usr/bin/vux-bill -h 2>"$work/help" || fail "vux-bill -h exits $?"
  [[ -f /usr/share/man/man1/vux-bill.1.gz ]] || fail "no manual page vux-bill(1)"
  pw=$(getent passwd vux-bw-exporter) || fail "no user vux-bw-exporter"
  IFS=: read -r _ _ uid gid _ home shell <<<"$pw"
  ((uid < 1000)) || fail "vux-bw-exporter is not a system user (uid $uid)"
  [[ "$(getent group "$gid" | cut -d: -f1)" == vux-bw-exporter ]] || fail "primary group is not vux-bw-exporter"
  [[ "$home" == /nonexistent && "$shell" == /usr/sbin/nologin ]] || fail "home $home, shell $shell"
  [[ ! -e /nonexistent ]] || fail "/nonexistent exists"
  [[ "$(stat -c '%a %U %G' /etc/default/vux-bw-exporter)" == "640 root vux-bw-exporter" ]] ||
    fail "/etc/default/vux-bw-exporter is $(stat -c '%a %U %G' /etc/default/vux-bw-exporter)"
  runuser -u vux-bw-exporter -- cat /etc/default/vux-bw-exporter >/dev/null ||
    fail "the service user cannot read its settings"
  ! runuser -u nobody -- cat /etc/default/vux-bw-exporter >/dev/null 2>&1 ||
    fail "another user can read the settings"
  grep -qx '/etc/default/vux-bw-exporter' /var/lib/dpkg/info/vux-bw-exporter.conffiles ||
    fail "/etc/default/vux-bw-exporter is no conffile"
  for f in README.md vux_accounting.nft copyright changelog.gz; do
    [[ -f /usr/share/doc/vux-bw-exporter/$f ]] || fail "no /usr/share/doc/vux-bw-exporter/$f"
  done
  local unit=/lib/systemd/system/vux-bw-exporter.service
  [[ -f $unit ]] || fail "no $unit"
  systemd-analyze verify "$unit" >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify"; }
  [[ ! -s "$work/verify" ]] || { cat "$work/verify"; fail "systemd-analyze verify has remarks"; }
  systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security" 2>&1 ||
    { cat "$work/security"; fail "exposure above 2.0"; }
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/security")
  # Enabled as Debian's service packages do, even with no systemd running to start it.
  [[ "$(systemctl is-enabled vux-bw-exporter.service 2>&1)" == enabled ]] || fail "service not enabled"
  [[ -L /etc/systemd/system/multi-user.target.wants/vux-bw-exporter.service ]] ||
    fail "no multi-user.target.wants link"
}

in_libvirt_group() { id -nG vux-bw-exporter | tr ' ' '\n' | grep -qx libvirt; }

purge_and_compare() {
  apt-get purge -y -q vux-bw-exporter >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "purge"; }
  [[ "$(dpkg-query -W -f='${db:Status-Status}' vux-bw-exporter 2>/dev/null || echo not-installed)" == not-installed ]] ||
    fail "package still known to dpkg after purge"
  [[ ! -e /etc/default/vux-bw-exporter ]] || fail "purge left /etc/default/vux-bw-exporter"
  ! getent passwd vux-bw-exporter >/dev/null || fail "purge left the user"
  ! getent group vux-bw-exporter >/dev/null || fail "purge left the group"
  snapshot >"$work/after"
  diff -u "$1" "$work/after" || fail "purge left the above behind"
}

install_deb() {
  apt-get install -y -q "$1" </dev/null >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install $1"; }
}

start=$SECONDS
# ---- a host without libvirt's group: the user is made without it ----
# Where libvirt is installed (setup installs it for the hypervisor suite) its group is set
# aside under another name for this case while no libvirtd runs, and restored after.
if getent group libvirt >/dev/null && ! pgrep -x libvirtd >/dev/null; then
  groupmod -n "$set_aside_group" libvirt
  libvirt_set_aside=1
fi
if ! getent group libvirt >/dev/null; then
  snapshot >"$work/before"
  install_deb "$deb"
  check_installed "$version"
  ! in_libvirt_group || fail "user in a libvirt group that does not exist"
  purge_and_compare "$work/before"
  say "without a libvirt group: installs, user without it, purges clean"
else
  say "this host has a libvirt group and runs libvirtd: the case without the group is not run"
fi
if [[ -n "$libvirt_set_aside" ]]; then
  groupmod -n libvirt "$set_aside_group"
  libvirt_set_aside=""
fi

# ---- a host with libvirt's group: membership, an edited settings file kept on upgrade,
# ---- kept on remove, gone on purge ----
if ! getent group libvirt >/dev/null; then
  groupadd --system libvirt
  made_libvirt_group=1
fi
snapshot >"$work/before"
install_deb "$deb"
check_installed "$version"
! in_libvirt_group || fail "user put in the libvirt group (its read-only socket needs none)"
sed -i 's/^ARGS=""$/ARGS="-listen 127.0.0.1:9102"/' /etc/default/vux-bw-exporter
echo 'CORVANE_API_TOKEN=package-check' >>/etc/default/vux-bw-exporter
cp /etc/default/vux-bw-exporter "$work/edited"

# The next version: the same package under a higher version number.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version}+next1/" "$work/next/DEBIAN/control"
next="$work/vux-bw-exporter_${version}+next1_${arch}.deb"
dpkg-deb --root-owner-group -b "$work/next" "$next" >/dev/null
install_deb "$next"
check_installed "${version}+next1"
cmp -s "$work/edited" /etc/default/vux-bw-exporter || fail "the upgrade changed the edited settings"
! in_libvirt_group || fail "upgrade put the user in the libvirt group"

apt-get remove -y -q vux-bw-exporter >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "remove"; }
cmp -s "$work/edited" /etc/default/vux-bw-exporter || fail "remove changed the settings"
getent passwd vux-bw-exporter >/dev/null || fail "remove dropped the user"
[[ ! -e /usr/bin/vux-bw-exporter ]] || fail "remove left the binary"
purge_and_compare "$work/before"
if [[ -n "$made_libvirt_group" ]]; then
  groupdel libvirt
  made_libvirt_group=""
fi
say "with a libvirt group: not a member; upgrade and remove keep the edited settings; purge clean"
say "exposure score $score; build ${build_s}s, lintian ${lintian_s}s, install/upgrade/purge $((SECONDS - start))s"
