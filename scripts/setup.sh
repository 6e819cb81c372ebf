#!/usr/bin/env bash
# Installs from Debian's packages what building and testing the project needs. The build
# dependencies come from debian/control, the one list the package build checks as well;
# this file names only what goes beyond it. Safe to run again: apt is asked for nothing
# when everything is there.
#   bash scripts/setup.sh           the build and every test (scripts/test.sh)
#   bash scripts/setup.sh --ci      also lint, the package check and fuzzing (scripts/ci.sh)
#   bash scripts/setup.sh --bench   also the benchmarks' peers and profilers (bench/run.sh)
#   bash scripts/setup.sh --screenshot   also the browser that takes the demo's picture
# Options combine.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

# What the tests run beside the build dependencies (which already hold the tools the
# library tests call: virsh, nft, ip, unshare).
packages=(
  # a faster generator and a compiler cache for rebuilds
  ninja-build ccache
  # the end-to-end suites and the rule tests: Prometheus and promtool
  prometheus
  # the rules tool's textfile served by a real node_exporter (transit_rules_textfile)
  prometheus-node-exporter
  # the stores the billing tests start (testing/stores.py): VictoriaMetrics, vmagent,
  # vmalert and Alertmanager
  victoria-metrics prometheus-alertmanager
  # the daemon tests' decoders, the account service's TLS, the namespace host's traffic
  python3 python3-protobuf openssl iputils-ping procps
  # the least-privilege test: the unit's filter and its system calls, the service user
  systemd strace adduser
  # the demo (demo/demo.sh): its scrapes and their summary
  curl python3-prometheus-client
)
# the real-hypervisor suite: libvirtd without systemd, QEMU, the guests' busybox (its own
# list, which its runner also installs from when run alone)
source tests/hypervisor/packages.sh
packages+=("${VUX_HYPERVISOR_PACKAGES[@]}")
for arg in "$@"; do
  case $arg in
    --ci)
      packages+=(
        # lint
        clang-format clang-tidy
        # fuzzing: clang with its libFuzzer and sanitizer runtimes (the sanitizer builds
        # of the tests use the runtimes that come with g++)
        clang libclang-rt-14-dev
        # the package check
        dpkg-dev fakeroot lintian
      )
      ;;
    --bench)
      packages+=(
        # peers the benchmarks measure against
        libbenchmark-dev prometheus-cpp-dev prometheus-node-exporter
        # memory, profiles and the plot
        valgrind linux-perf python3-matplotlib
        # vux-bill's peak resident memory (GNU time)
        time
      )
      ;;
    --screenshot) packages+=(chromium fonts-dejavu-core) ;;
    *)
      echo "usage: $0 [--ci] [--bench] [--screenshot]" >&2
      exit 2
      ;;
  esac
done

updated=""
update_once() {
  [[ -n $updated ]] || apt-get update -q </dev/null
  updated=1
}

# The build dependencies, checks profile included (the tests are built). dpkg-dev's
# check is quick; apt resolves the list itself from the tree's debian/control.
if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  update_once
  apt-get build-dep -y -q --no-install-recommends ./ </dev/null
fi

# One query for the whole list; what is not installed is missing.
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" \
  2>/dev/null | sed -n 's/^installed //p')
missing=()
for p in "${packages[@]}"; do
  [[ " ${installed[*]} " == *" $p "* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  update_once
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi
