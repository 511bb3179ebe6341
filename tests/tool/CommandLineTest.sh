#!/usr/bin/env bash
# The tool's command line: --help everywhere, exit statuses, sizes and times as the user writes
# them, and the demo run twice on the same directory.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"

run_tool help 0 "usage: corvane <command>" -- --help
run_tool no-command 2 "usage: corvane <command>" --
run_tool unknown-command 2 "unknown command frobnicate" -- frobnicate
for command in format info record export play timeline verify repair stats demo; do
  run_tool "help-$command" 0 "usage: corvane $command" -- "$command" --help
done
run_tool unknown-option 2 "unknown option --frob" -- info . --frob
run_tool missing-value 2 "--size needs a value" -- format vol --size

# Sizes are bytes unless a suffix says otherwise.
#      name            status  message                          size
sizes=(
  "size-bytes       0  formatted                      1073741824"
  "size-suffix      0  formatted                      1G"
  "size-small       2  at least 1073741824 bytes      1073741823"
  "size-text        2  not a size                     lots"
)
for c in "${sizes[@]}"; do
  read -r name status message size <<<"$c"
  run_tool "$name" "$status" "$message" -- format "vol-$name" --size "$size"
done
run_tool size-on-demand 0 "on demand" -- format vol-od --size 1M --on-demand
run_tool format-again 1 "already a volume" -- format vol-size-bytes --size 1G

# One moment written in every form the tool reads gives the same record; --raw prints milliseconds.
make_clip clip.mp4 2
run_tool record 0 "clip +50 records" -- record vol-size-suffix clip.mp4 --start 2026-12-25T07:00:00Z
ms=1798182000000   # 2026-12-25T07:00:00Z
#      form
times=(
  "2026-12-25T07:00:00Z"
  "2026-12-25T07:00:00.000Z"
  "2026-12-25T08:00:00+01:00"
  "2026-12-25T02:00:00-0500"
  "2026-12-25 07:00:00Z"
)
for t in "${times[@]}"; do
  TZ=UTC run_tool "time-${t// /_}" 0 "^2026-12-25T07:00:00.000Z +[0-9]+ +key" -- \
    play vol-size-suffix --stream clip --from "$t" --count 1
done
# Local time: without a zone the machine's, printed with its offset.
TZ=Europe/Berlin run_tool time-local 0 "^2026-12-25T08:00:00.040\+01:00 " -- \
  play vol-size-suffix --stream clip --from 2026-12-25T08:00:00.040 --count 2
# --raw: milliseconds in and out.
run_tool time-raw 0 "^$((ms + 40)) " -- play vol-size-suffix --stream clip --from $((ms + 40)) --count 2 --raw
run_tool timeline-text 0 "clip +\|[.]*#+[.]*\|" -- timeline vol-size-suffix --from 2026-12-25T06:59:58Z --to 2026-12-25T07:00:04Z --svg t.svg
grep -q "<svg" t.svg && grep -q ">clip<" t.svg && pass "timeline SVG names the stream" || fail "timeline SVG"

# The demo: bytes for --size, and a second run on the same directory checks its own records.
run_tool demo-first 0 "playback forward : [0-9]+ records checked" -- demo --dir demo --seconds 1 --streams 2 --size 1073741824
run_tool demo-second 0 "playback forward : [0-9]+ records checked" -- demo --dir demo --seconds 1 --streams 2
run_tool demo-small 2 "--size 1G" -- demo --dir demo2 --size 1000
[ ! -e demo2/Database ] && pass "a refused demo leaves no volume" || fail "a refused demo made a volume"
finish
