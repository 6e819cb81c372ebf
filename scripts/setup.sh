#!/usr/bin/env bash
# Installs everything the daemon, its tests, the demo host and the benchmarks need
# from Debian's packages. Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  # toolchain
  build-essential g++ cmake pkg-config clang-format clang-tidy
  # fuzzing: clang with its libFuzzer and sanitizer runtimes (the sanitizer builds of the
  # tests use the runtimes that come with g++)
  clang-14 libclang-rt-14-dev clang
  # libraries
  libboost1.81-dev libcurl4-openssl-dev libre2-dev
  libprotobuf-dev protobuf-compiler zlib1g-dev libfmt-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the platform the daemon reads: virsh (libvirt test driver), nft, namespaces
  libvirt-clients nftables iproute2 iputils-ping util-linux procps psmisc
  # test peers and decoders
  prometheus python3 python3-protobuf python3-prometheus-client openssl curl
  # the Debian package: its build, its checks, and the service user's tools
  debhelper dpkg-dev fakeroot lintian adduser systemd strace
  # benchmark peers
  prometheus-cpp-dev prometheus-node-exporter valgrind python3-matplotlib
  # profiling a scrape (perf record -g)
  linux-perf
  # the README's picture of the demo (demo/screenshot.sh)
  chromium fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
