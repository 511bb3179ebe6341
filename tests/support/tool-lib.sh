# Shared helpers of the tests that drive the `corvane` tool (tests/tool/*Test.sh). Sourced with the
# tool's path as $1. Every test works in its own temporary directory, removed at the end.
set -euo pipefail

CORVANE="$(realpath "$1")"
export CORVANE_SPARSE_FILES=1          # volumes without reserved disk space
export CORVANE_DRIVE_ROOTS=/nonexistent # the library's own drive scan finds nothing of the machine's
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-tool-test.XXXXXX")"
children=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT; [ -n "${KEEP_WORK:-}" ] && trap - EXIT
cd "$work"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  if [ "$failures" -ne 0 ]; then echo "$failures failure(s)" >&2; exit 1; fi
  echo "all passed"
}

# run_tool NAME EXPECTED_STATUS PATTERN -- ARGS...: runs the tool, checks its exit status and that
# its stderr or stdout matches PATTERN (grep -E); output in NAME.out / NAME.err.
run_tool() {
  local name="$1" want="$2" pattern="$3"
  shift 4
  local rc=0
  "$CORVANE" "$@" >"$name.out" 2>"$name.err" || rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "$name: exit status $rc, expected $want (corvane $*)"
    sed 's/^/    /' "$name.out" "$name.err" >&2
    return 0
  fi
  if [ -n "$pattern" ] && ! grep -qE -- "$pattern" "$name.out" "$name.err"; then
    fail "$name: output does not match /$pattern/"
    sed 's/^/    /' "$name.out" "$name.err" >&2
    return 0
  fi
  pass "$name"
}

# H.264 test clip: make_clip OUT SECONDS [extra ffmpeg output options...]; 25 fps, a key frame
# every 25 frames, B-frames (x264's default), 320x240.
make_clip() {
  local out="$1" seconds="$2"
  shift 2
  ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25" -t "$seconds" \
    -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p "$@" "$out"
}

# Packets of one stream as "size hash" lines (ffmpeg -f framemd5 -c copy): packet by packet the
# bytes, without the timestamps.
packets() {
  local file="$1" map="${2:-0:v:0}"
  ffmpeg -v error -i "$file" -map "$map" -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{print $5, $6}'
}

# The number of records `corvane info --json` gives for a stream.
records_of() {
  local dir="$1" name="$2"
  shift 2
  "$CORVANE" info "$dir" --json "$@" | /usr/bin/env python3 -c '
import json, sys
name = sys.argv[1]
for s in json.load(sys.stdin)["streams"]:
    if s["name"] == name:
        print(s["records"]); break
else:
    print(0)' "$name"
}

# A time in the tool's raw form from an ISO text (UTC).
T0="2026-12-25T07:00:00Z"
