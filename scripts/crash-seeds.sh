#!/usr/bin/env bash
# Runs the writer's kill test for many seeds in a row (not part of CI): every seed must pass.
#   bash scripts/crash-seeds.sh [BUILD_DIR] [COUNT] [FIRST_SEED]
# BUILD_DIR defaults to build/linux (made by scripts/test.sh); COUNT to 1000. A failing seed is
# printed with the command that reruns it, and the script stops with exit status 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/linux}"
count="${2:-1000}"
first="${3:-$RANDOM$RANDOM}"
tests="$dir/tests/corvane_tests"
[ -x "$tests" ] || { echo "no $tests: build first (bash scripts/test.sh --linux-only)" >&2; exit 2; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for ((i = 0; i < count; i++)); do
  seed=$((first + i))
  if ! CORVANE_CRASH_SEED="$seed" "$tests" --gtest_filter='WriterCrashTest.KilledRecorder*' >"$log" 2>&1; then
    cat "$log"
    echo "seed $seed failed after $i passing seeds; rerun:" >&2
    echo "  CORVANE_CRASH_SEED=$seed $tests --gtest_filter='WriterCrashTest.KilledRecorder*'" >&2
    exit 1
  fi
  printf '\rseeds passed: %d/%d' "$((i + 1))" "$count"
done
echo
