#!/usr/bin/env bash
# Runs the timeline property test for many seeds (not part of CI): every seed must pass.
#   bash scripts/timeline-seeds.sh [BUILD_DIR] [COUNT] [FIRST_SEED] [JOBS]
# BUILD_DIR defaults to build/linux (made by scripts/test.sh); COUNT to 200; JOBS (seeds run at
# once, each in its own process and temporary directory) to 2. Every seed of the range is run; the
# failing ones are printed with the command that reruns each (keep them in the test's seed list),
# and the script then exits with 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/linux}"
count="${2:-200}"
first="${3:-$RANDOM$RANDOM}"
jobs="${4:-2}"
tests="$dir/tests/corvane_tests"
filter='Seeds/TimelinePropertyTest.*/0'
[ -x "$tests" ] || { echo "no $tests: build first (bash scripts/test.sh --linux-only)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_seed() {
  local seed="$1"
  if CORVANE_TIMELINE_SEED="$seed" "$tests" --gtest_filter="$filter" >"$work/$seed.log" 2>&1; then
    rm -f "$work/$seed.log"
    echo pass >"$work/$seed.ok"
  else
    echo fail >"$work/$seed.failed"
  fi
}

running=0
for ((i = 0; i < count; i++)); do
  run_seed "$((first + i))" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  printf '\rseeds done: %d/%d' "$(find "$work" -name '*.ok' -o -name '*.failed' | wc -l)" "$count"
done
wait
passed="$(find "$work" -name '*.ok' | wc -l)"
echo
echo "seeds $first..$((first + count - 1)): $passed of $count passed"
failed=0
for f in "$work"/*.failed; do
  [ -e "$f" ] || continue
  seed="$(basename "$f" .failed)"
  failed=1
  cat "$work/$seed.log"
  echo "seed $seed failed; rerun:" >&2
  echo "  CORVANE_TIMELINE_SEED=$seed $tests --gtest_filter='$filter'" >&2
done
exit "$failed"
