#!/usr/bin/env bash
# What CI runs (.ci/run): scripts/test.sh (set-up, build, every test), then lint
# (formatting, clang-tidy), the Debian package built from a clean copy, installed and
# purged (scripts/package-check.sh), the tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer and ThreadSanitizer (scripts/sanitize.sh) and a short fuzzing pass over every
# parser (scripts/fuzz.sh, FUZZ_SECONDS per target, default 30). Needs root.
# Every step runs even when one before it failed, so one run shows every failure; the run
# fails when any step did. It ends with each step's time and outcome, then CTest's own
# summary of the test run.
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
build=${VUX_BUILD:-build}

declare -a names=() results=()
failed=0
# step NAME COMMAND...: runs one step, its output as it comes, and notes how it went.
step() {
  local name=$1 start=$SECONDS rc
  shift
  echo "==== ci: $name"
  "$@" </dev/null
  rc=$?
  names+=("$name")
  if ((rc == 0)); then
    results+=("ok     $((SECONDS - start)) s")
  else
    results+=("FAILED $((SECONDS - start)) s (exit $rc)")
    failed=1
  fi
}

begin=$SECONDS
step setup bash scripts/setup.sh --ci
step test bash scripts/test.sh
step lint bash scripts/lint.sh "$build"
step package bash scripts/package-check.sh
step sanitizers bash scripts/sanitize.sh
step fuzzing bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

echo "==== ci: summary ($((SECONDS - begin)) s in all)"
for i in "${!names[@]}"; do
  printf '  %-11s %s\n' "${names[i]}" "${results[i]}"
done
# CTest's own closing lines of the test run, last, where a reader of the log looks.
if [[ -f $build/ctest.log ]]; then
  echo "==== ci: the test run (scripts/test.sh)"
  sed -n '/tests passed, .* tests failed out of/,$p' "$build/ctest.log"
fi
exit "$failed"
