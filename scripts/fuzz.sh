#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for SECONDS (default 30),
# one per core at a time, starting from the seeds in fuzz/corpus/<target>. Prints one line
# per target: executions, coverage (edges, features), corpus size, crashes. Exits 1 when
# any target found a crash, leak, timeout or out-of-memory; the input that caused it is
# kept in build-fuzz/findings/.
#   VUX_FUZZ_TARGETS="nft_fuzz text_fuzz"  run only these
#   VUX_FUZZ_RUNS=10000000                 stop a target after this many executions too
#   VUX_FUZZ_KEEP=1                        keep the grown corpus in build-fuzz/work/ between runs
#   VUX_FUZZ_JOBS=N                        targets running at once (default: one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build-fuzz
all=(flags_fuzz request_fuzz negotiate_fuzz virsh_fuzz statfile_fuzz nft_fuzz accounts_fuzz
  text_fuzz labels_fuzz rules_fuzz answer_fuzz)
read -r -a targets <<<"${VUX_FUZZ_TARGETS:-${all[*]}}"

options=()
[[ -f $build/CMakeCache.txt ]] || options+=(-G Ninja)
if command -v ccache >/dev/null; then
  options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_FUZZ=ON \
  -DBUILD_TESTING=OFF "${options[@]}" >/dev/null
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  exit 1
fi

mkdir -p "$build/findings" "$build/logs"
# One target's run; its line of figures (and its finding) goes to logs/<target>.result,
# printed in the targets' order once all have run.
fuzz_one() {
  local t=$1 work="$build/work/$1" log="$build/logs/$1.log" stamp="$build/logs/$1.start"
  [[ -n ${VUX_FUZZ_KEEP:-} ]] || rm -rf "$work"
  mkdir -p "$work"
  local runs=()
  [[ -z ${VUX_FUZZ_RUNS:-} ]] || runs=(-runs="$VUX_FUZZ_RUNS")
  touch "$stamp"
  local rc=0
  # New inputs go to the work folder; the checked-in seeds are only read.
  "$build/fuzz/$t" -max_total_time="$seconds" "${runs[@]}" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 </dev/null || rc=$?
  local execs last cov ft corp found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
  found=$(find "$build/findings" -name "$t-*" -newer "$stamp" | wc -l)
  if ((rc != 0 && found == 0)); then found=1; fi
  {
    printf '%-15s executions=%-10s coverage=%s edges/%s features  corpus=%s  crashes=%s\n' \
      "$t" "${execs:-0}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found"
    if ((found > 0)); then
      grep -m1 -E 'ERROR|SUMMARY|runtime error|deadly signal' "$log" | sed 's/^/    /' || true
    fi
  } >"$build/logs/$t.result"
  ((found == 0))
}

jobs=${VUX_FUZZ_JOBS:-$(nproc)}
declare -A pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$t" &
  pids[$t]=$!
done
failed=0
for t in "${targets[@]}"; do
  wait "${pids[$t]}" || failed=1
  cat "$build/logs/$t.result"
done
exit "$failed"
