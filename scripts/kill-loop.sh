#!/usr/bin/env bash
# The long run of the kill test (not part of CI, which runs 3 rounds): 64 streams recorded through
# the public interface, the recording process killed at random, a new root each round.
#   bash scripts/kill-loop.sh [BUILD_DIR] [RUNS] [ROUNDS_PER_RUN]
# BUILD_DIR defaults to build/linux (made by scripts/test.sh), RUNS to 50, ROUNDS_PER_RUN to 40.
# Each run has a seed of its own; a failing run is printed with the command that reruns it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build/linux}"
runs="${2:-50}"
rounds="${3:-40}"
tests="$dir/tests/corvane_tests"
[ -x "$tests" ] || { echo "no $tests: build first (bash scripts/test.sh --linux-only)" >&2; exit 2; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for ((i = 0; i < runs; i++)); do
  seed="$RANDOM$RANDOM"
  if ! CORVANE_KILL_SEED="$seed" CORVANE_KILL_ROUNDS="$rounds" "$tests" --gtest_filter='KillTest.*' >"$log" 2>&1; then
    cat "$log"
    echo "run $i failed; rerun:" >&2
    echo "  CORVANE_KILL_SEED=$seed CORVANE_KILL_ROUNDS=$rounds $tests --gtest_filter='KillTest.*'" >&2
    exit 1
  fi
  printf '\rruns passed: %d/%d (%d rounds each)' "$((i + 1))" "$runs" "$rounds"
done
echo
