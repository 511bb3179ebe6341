#!/usr/bin/env bash
# Runs the writer's kill test for many seeds (not part of CI): every seed must pass.
#   bash scripts/crash-seeds.sh [BUILD_DIR] [COUNT] [FIRST_SEED] [JOBS]
# The arguments as for scripts/run-seeds.sh.
exec "$(dirname "${BASH_SOURCE[0]}")/run-seeds.sh" CORVANE_CRASH_SEED 'WriterCrashTest.KilledRecorder*' "$@"
