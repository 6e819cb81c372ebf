#!/usr/bin/env bash
# What CI runs (.ci/run), as root: scripts/test.sh (set-up, build, every test), then lint
# (formatting, clang-tidy), the Debian package built from a clean copy, installed and
# purged (scripts/package-check.sh), the tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer and ThreadSanitizer (scripts/sanitize.sh) and a short fuzzing pass over every
# parser (scripts/fuzz.sh, FUZZ_SECONDS per target, default 30).
# After the test run the rest goes in lanes side by side, so that one lane's compiling
# fills another's waiting on tests: lint, the package check and fuzzing in one, the two
# sanitizer passes in another, or each sanitizer pass in a lane of its own where there are
# 8 cores or more. Each step's output is shown whole when it ends. Every step runs even
# when one before it failed, so one run shows every failure; the run fails when any step
# did. It ends with each step's time and outcome, then CTest's own summary of the test run.
#   VUX_CI_LANES=1|2|3   one step after the other, or that many lanes
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
build=${VUX_BUILD:-build}
logs=$(mktemp -d /tmp/vux-ci.XXXXXX)
trap 'rm -rf "$logs"' EXIT

# step NAME COMMAND...: runs one step with its output in a log of its own, then shows the
# log (one step's at a time) and notes how the step went.
step() {
  local name=$1 start=$SECONDS rc
  shift
  "$@" </dev/null >"$logs/$name.log" 2>&1
  rc=$?
  local took=$((SECONDS - start)) result
  if ((rc == 0)); then result="ok     $took s"; else result="FAILED $took s (exit $rc)"; fi
  echo "$result" >"$logs/$name.result"
  {
    flock 9
    echo "==== ci: $name ($result)"
    cat "$logs/$name.log"
  } 9>"$logs/print.lock"
  return "$rc"
}

begin=$SECONDS
step setup bash scripts/setup.sh --ci
# The test run streams its output: it is the one a contributor reads most.
echo "==== ci: test"
start=$SECONDS
bash scripts/test.sh </dev/null
rc=$?
if ((rc == 0)); then result="ok     $((SECONDS - start)) s"; else result="FAILED $((SECONDS - start)) s (exit $rc)"; fi
echo "$result" >"$logs/test.result"

lane_checks() {
  step lint bash scripts/lint.sh "$build"
  step package bash scripts/package-check.sh
  step fuzzing bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
}
lane_sanitizers() {
  step asan bash scripts/sanitize.sh asan
  step tsan bash scripts/sanitize.sh tsan
}
lanes=${VUX_CI_LANES:-$(($(nproc) >= 8 ? 3 : 2))}
case $lanes in
  1)
    lane_checks
    lane_sanitizers
    ;;
  2)
    lane_checks &
    lane_sanitizers &
    wait
    ;;
  *)
    lane_checks &
    step asan bash scripts/sanitize.sh asan &
    step tsan bash scripts/sanitize.sh tsan &
    wait
    ;;
esac

echo "==== ci: summary ($((SECONDS - begin)) s in all, load average $(cut -d' ' -f1-3 /proc/loadavg))"
failed=0
for name in setup test lint package fuzzing asan tsan; do
  result=$(cat "$logs/$name.result" 2>/dev/null || echo "FAILED (did not run)")
  [[ $result == ok* ]] || failed=1
  printf '  %-8s %s\n' "$name" "$result"
done
# CTest's own closing lines of the test run, last, where a reader of the log looks.
if [[ -f $build/ctest.log ]]; then
  echo "==== ci: the test run (scripts/test.sh)"
  sed -n '/tests passed, .* tests failed out of/,$p' "$build/ctest.log"
fi
exit "$failed"
