#!/usr/bin/env bash
# Checks the project's own C++ code: its formatting against .clang-format, a build with
# warnings as errors, and clang-tidy with .clang-tidy (naming included) over every source
# file the build compiles, its headers with them. Build folders are never checked.
#   bash scripts/lint.sh [build-folder]     (default: build, configured here when needed)
# Clang's static analyzer (the clang-analyzer-* checks) makes clang-tidy about ten times
# slower; it runs only with LINT_ANALYZER=1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -- '*.cc' '*.h')
else
  mapfile -t sources < <(find . -path './build*' -prune -o \( -name '*.cc' -o -name '*.h' \) \
    -type f -print | sed 's|^\./||' | sort)
fi

echo "lint: clang-format over ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

echo "lint: build with warnings as errors ($build)"
cmake -S . -B "$build" -DVUX_WERROR=ON >/dev/null
if ! cmake --build "$build" -j"$jobs" >"$build/lint-build.log" 2>&1; then
  tail -n 60 "$build/lint-build.log" >&2
  exit 1
fi

# The sources of ours that the build compiles (not generated ones, not fuzz targets of a
# build that leaves them out), and their commands for clang-tidy without GCC's
# precompiled header and the GCC-only warning options that go with it (clang reads each
# file's own includes instead).
mkdir -p "$build/lint"
mapfile -t units < <(python3 - "$build/compile_commands.json" "$build/lint/compile_commands.json" \
  "${sources[@]}" <<'PY'
import json, os, re, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    e["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx| -Wno-stringop-\S+| -Wno-restrict",
                          "", e["command"])
json.dump(entries, open(sys.argv[2], "w"), indent=1)
compiled = {os.path.realpath(e["file"]) for e in entries}
for f in sys.argv[3:]:
    if f.endswith(".cc") and os.path.realpath(f) in compiled:
        print(f)
PY
)
# Clang, unlike the GCC build, also warns about a table row that leaves trailing fields to
# their defaults; GCC's warning still catches fields left with no default.
checks=(--extra-arg=-Wno-missing-field-initializers)
[[ ${LINT_ANALYZER:-0} == 1 ]] || checks+=(--checks='-clang-analyzer-*')
echo "lint: clang-tidy over ${#units[@]} files, $jobs at a time ${checks[*]}"
start=$SECONDS
if ! printf '%s\0' "${units[@]}" |
  xargs -0 -n1 -P"$jobs" clang-tidy -p "$build/lint" --quiet --warnings-as-errors='*' "${checks[@]}" \
    >"$build/lint-tidy.log" 2>&1; then
  grep -E 'warning:|error:' -A3 "$build/lint-tidy.log" >&2 || tail -n 60 "$build/lint-tidy.log" >&2
  echo "lint: clang-tidy found problems (whole output in $build/lint-tidy.log)" >&2
  exit 1
fi
echo "lint: clean (clang-tidy took $((SECONDS - start)) s)"
