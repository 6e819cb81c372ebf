#!/usr/bin/env bash
# Adds a debian/changelog entry for the version in CMakeLists.txt (the one place it is
# kept), unless the newest entry already names it. The package build refuses a mismatch.
#   scripts/changelog.sh "what changed" ["what else" ...]
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { echo "usage: $0 CHANGE [CHANGE...]" >&2; exit 2; }
version=$(sed -n 's/^project(vux_bw_exporter VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "no VERSION in the project() line of CMakeLists.txt" >&2; exit 1; }
current=$(dpkg-parsechangelog -SVersion)
if [[ "$current" == "$version" ]]; then
  echo "debian/changelog already names $version"
  exit 0
fi
dpkg --compare-versions "$version" gt "$current" ||
  { echo "CMakeLists.txt says $version, not newer than the changelog's $current" >&2; exit 1; }
maintainer=$(dpkg-parsechangelog -SMaintainer)
{
  echo "vux-bw-exporter ($version) unstable; urgency=medium"
  echo
  for change in "$@"; do echo "  * $change"; done
  echo
  echo " -- $maintainer  $(date -R)"
  echo
  cat debian/changelog
} >debian/changelog.new
mv debian/changelog.new debian/changelog
echo "debian/changelog: added $version"
