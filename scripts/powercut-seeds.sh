#!/usr/bin/env bash
# Runs the power-cut test for many seeds (not part of CI): every seed must pass. Each seed checks
# 30 images (ten cuts under three write-back models), so 70 seeds check 2,100.
#   bash scripts/powercut-seeds.sh [BUILD_DIR] [COUNT] [FIRST_SEED] [JOBS]
# The arguments as for scripts/run-seeds.sh.
exec "$(dirname "${BASH_SOURCE[0]}")/run-seeds.sh" CORVANE_POWERCUT_SEED 'PowerCutTest.EveryCut*' "$@"
