#!/usr/bin/env bash
# Runs one Windows program under wine: the emulator of the Windows build's tests, and what the
# other scripts start wine programs with.
#
#   scripts/wine-run.sh WINE PROGRAM [ARGUMENTS...]
#
# WINE is wine's 64-bit loader (/usr/lib/wine/wine64 on Debian); WINEPREFIX and the other wine
# settings come from the environment. The exit status is the program's.
#
# Why: Debian's wine comes without wine's preloader, the part that reserves the fixed addresses a
# Windows process needs before anything else is mapped. The loader sits at 0x7d000000 and the
# kernel places the C library's heap at a random address up to a gigabyte above it; about once in
# 600 starts the heap lands on 0x7ffe0000, where wine maps the shared user data, and wine exits
# with "failed to map the shared user data: c0000018" before the program has run. With address
# randomization off (setarch -R) the heap starts right after the loader, far below it. Where the
# system refuses that (some containers filter the personality call), a start that failed that
# way is tried again: the program did not run, so running it again is its first run. The same holds
# for a start whose connection to the wine server broke ("wine client error").
set -uo pipefail

wine="${1:?usage: $0 WINE PROGRAM [ARGUMENTS...]}"
shift

norand=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  norand=(setarch "$(uname -m)" -R)
fi

errors="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")" || exit 125
trap 'rm -f "$errors"' EXIT

for attempt in 1 2 3 4 5; do
  # The program's error output goes through as it comes; a copy is kept to tell wine's start
  # failure from the program's own.
  { "${norand[@]}" "$wine" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1
  status=${PIPESTATUS[0]}
  # "wine client error" comes from a program whose connection to the wine server broke at its
  # start (seen under load, when the server of the session was being replaced): it did not run.
  if [ "$status" -eq 0 ] || ! grep -q -e "failed to map the shared user data" -e "^wine client error" "$errors"; then
    exit "$status"
  fi
  echo "wine-run: wine could not start the program (attempt $attempt); starting it again" >&2
done
exit "$status"
