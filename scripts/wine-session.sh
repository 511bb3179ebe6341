#!/usr/bin/env bash
# Starts or stops the wine session the Windows tests run in.
#
#   scripts/wine-session.sh start PREFIX   make the prefix when it is new, then start a wineserver
#                                          and wine's own service processes for the tests
#   scripts/wine-session.sh stop PREFIX    stop them
#
# Why: the first wine program of a session starts wine's service processes (services.exe,
# explorer.exe, ...). Started from a test, they inherit its output pipe and live until the
# wineserver quits, so ctest would wait for them after every test. Started here, with their output
# sent nowhere, they serve every test, and a test's wine start takes some milliseconds. The server
# quits by itself 60 s after the last wine program even when nobody calls stop.
set -euo pipefail

action="${1:?usage: $0 start|stop PREFIX}"
export WINEPREFIX="${2:?usage: $0 start|stop PREFIX}"
export WINEDEBUG=-all,err+all
# No Mono or Gecko installers (console programs need neither), and no desktop menu entries or file
# associations in the user's home. The same settings as the emulator's in cmake/mingw-w64.cmake.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="

# first_command NAME...: the first of the names that is a command. No pipe into head: under
# pipefail a writer cut off by head's exit (SIGPIPE, status 141) would fail the whole script.
first_command() {
  local c
  for c in "$@"; do
    if command -v "$c" >/dev/null 2>&1; then
      command -v "$c"
      return 0
    fi
  done
  return 0
}
wine="$(first_command /usr/lib/wine/wine64 wine64)"
wineserver="$(first_command /usr/lib/wine/wineserver wineserver)"
run="$(dirname "$0")/wine-run.sh"
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "wine-session: wine64 is not installed (scripts/install-deps.sh test)" >&2
  exit 1
fi

case "$action" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      t0=$SECONDS
      mkdir -p "$(dirname "$WINEPREFIX")"
      "$run" "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
      "$wineserver" -w
      test -f "$WINEPREFIX/system.reg"
      echo "wine-session: made prefix $WINEPREFIX in $((SECONDS - t0)) s"
    fi
    # A server left from an earlier run of this prefix would refuse the new one's settings.
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    "$wineserver" -p60 </dev/null >/dev/null 2>&1
    "$run" "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    echo "wine-session: running in $WINEPREFIX"
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
