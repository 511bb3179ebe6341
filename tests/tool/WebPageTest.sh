#!/usr/bin/env bash
# The page of `corvane serve` in a real browser (Debian's chromium, headless, driven through its
# DevTools protocol by web-page.py): against a store with a gap, the page lists the streams, draws
# the timeline with its gap, a click plays, a dragged range downloads as an MP4 of the frames
# `corvane export` gives. The screenshot is left in the build folder as serve-page.png.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"
source "$here/../support/serve-lib.sh"

if ! command -v chromium >/dev/null; then
  echo "chromium is not installed (scripts/install-deps.sh installs it); skipped"
  exit 77
fi

make_clip clip.mp4 4
run_tool format 0 "formatted" -- format vol --size 1G
run_tool record-a 0 "cam +100 records" -- record vol clip.mp4 --stream cam --start 2026-12-25T07:00:00Z
run_tool record-b 0 "cam +100 records" -- record vol clip.mp4 --stream cam --start 2026-12-25T07:00:10Z

start_serve serve vol --listen 127.0.0.1:0
screenshot="$(dirname "$CORVANE")/serve-page.png"
if CORVANE="$CORVANE" CORVANE_STORE=vol timeout 120 python3 "$here/web-page.py" "$SERVE_URL/" cam "$work" "$screenshot"; then
  pass "the page in chromium"
else
  fail "the page in chromium (chromium's log: $work/chromium.log)"
  sed 's/^/    /' serve.err | tail -20 >&2
fi
stop_serve serve
finish
