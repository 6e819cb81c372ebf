#!/usr/bin/env bash
# Takes the README's picture: runs the demo for a few minutes, then photographs per-VM
# traffic in the demo host's Prometheus web UI with headless Chromium.
#   demo/screenshot.sh [OUTPUT.png] [SECONDS_OF_DATA]
# (defaults: demo/per-vm-traffic.png, 300). Needs root, like the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh --screenshot
out=$(realpath -m "${1:-demo/per-vm-traffic.png}")
seconds=${2:-300}
port=19091
profile=$(mktemp -d /tmp/vux-chromium.XXXXXX)
log=$(mktemp /tmp/vux-screenshot-demo.XXXXXX)

VUX_DEMO_PREFIX=vuxshot VUX_DEMO_UI_PORT=$port VUX_DEMO_SECONDS=$((seconds + 600)) \
  bash demo/demo.sh >"$log" 2>&1 &
demo=$!
cleanup() {
  kill -TERM "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
  rm -rf "$profile" "$log"
}
trap cleanup EXIT

ui="http://127.0.0.1:$port"
for _ in $(seq 600); do
  curl -sf "$ui/-/ready" >/dev/null 2>&1 && break
  kill -0 "$demo" 2>/dev/null || { cat "$log"; echo "the demo ended early" >&2; exit 1; }
  sleep 1
done
curl -sf "$ui/-/ready" >/dev/null || { cat "$log"; echo "no Prometheus UI on $ui" >&2; exit 1; }
echo "collecting $seconds s of traffic"
sleep "$seconds"

query='sum by (vm, account) (vm:vux_vm_bytes:rate5m) * 8'
enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$query")
url="$ui/graph?g0.expr=$enc&g0.tab=0&g0.stacked=0&g0.show_exemplars=0&g0.range_input=$((seconds / 60))m"
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" --hide-scrollbars --window-size=1280,900 \
  --virtual-time-budget=15000 --screenshot="$out" "$url" 2>/dev/null
echo "wrote $out"
