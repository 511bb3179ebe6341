#!/usr/bin/env bash
# Runs the timeline property test for many seeds (not part of CI): every seed must pass (keep a
# failing one in the test's seed list).
#   bash scripts/timeline-seeds.sh [BUILD_DIR] [COUNT] [FIRST_SEED] [JOBS]
# The arguments as for scripts/run-seeds.sh; COUNT defaults to 200 and JOBS to 2 here.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$root/scripts/run-seeds.sh" CORVANE_TIMELINE_SEED 'Seeds/TimelinePropertyTest.*/0' \
  "${1:-$root/build/linux}" "${2:-200}" "${3:-$RANDOM$RANDOM}" "${4:-2}"
