#!/usr/bin/env bash
# `--archive URL --archive-keys FILE` on the reading commands (info, play, export, timeline, stats)
# and `corvane archive restore`, against the real gateway ctest starts (CORVANE_OBJECTSTORE_DIR):
# each command refuses a bad URL or keys file before it opens anything, names an unreachable store
# or refused keys clearly, and with the real store reads what the volumes hold as before (the
# library's suites play archived blocks; a clip this short keeps its one block open); restore with
# nothing archived restores nothing, and needs its stream and times.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"
if [ -z "${CORVANE_OBJECTSTORE_DIR:-}" ] || [ ! -s "$CORVANE_OBJECTSTORE_DIR/endpoint" ]; then
  echo "skipped: no object-store gateway (CORVANE_OBJECTSTORE_DIR)"
  exit 77
fi
endpoint="$(cat "$CORVANE_OBJECTSTORE_DIR/endpoint")"
keys="$CORVANE_OBJECTSTORE_DIR/keys"
bucket="cvn-read-$$-$RANDOM"

make_clip clip.mp4 2
run_tool format 0 "formatted" -- format vol --size 1G
run_tool record 0 "cam +50 records" -- record vol clip.mp4 --stream cam --start "$T0" \
  --archive "$endpoint/$bucket" --archive-keys "$keys"
T1="2026-12-25T07:00:10Z"

cp "$keys" open-keys && chmod 644 open-keys
{ sed -n 1p "$keys"; echo "not-the-secret"; } >wrong-keys && chmod 600 wrong-keys
#   command   arguments before the archive options
commands=(
  "info     |info vol"
  "play     |play vol --stream cam --from $T0 --to $T1"
  "timeline |timeline vol --stream cam --from $T0 --to $T1"
  "stats    |stats vol span --stream cam"
  "export   |export vol out.mp4 --stream cam --from $T0 --to $T1"
)
for c in "${commands[@]}"; do
  IFS='|' read -r name args <<<"$c"
  name="$(echo $name)"
  # shellcheck disable=SC2086
  run_tool "$name-readable-keys" 2 "group or by others" -- $args --archive "$endpoint/$bucket" --archive-keys open-keys
  # shellcheck disable=SC2086
  run_tool "$name-bad-url" 2 "not a bucket name" -- $args --archive "$endpoint/Bad_Bucket" --archive-keys "$keys"
  # shellcheck disable=SC2086
  run_tool "$name-unreachable" 1 "does not answer|unreachable" -- $args --archive "http://127.0.0.1:1/$bucket" \
    --archive-keys "$keys"
  # shellcheck disable=SC2086
  run_tool "$name-wrong-keys" 1 "refuses the keys" -- $args --archive "$endpoint/$bucket" --archive-keys wrong-keys
  # shellcheck disable=SC2086
  run_tool "$name-archive" 0 "" -- $args --archive "$endpoint/$bucket" --archive-keys "$keys"
done
if grep -q "$(sed -n 2p "$keys")" ./*.out ./*.err 2>/dev/null; then fail "a secret key was printed"; else pass "no secret printed"; fi

# With the archive the local records read as without it.
run_tool play-local 0 "" -- play vol --stream cam --from "$T0" --to "$T1"
if diff -q play-local.out play-archive.out >/dev/null; then pass "play reads the same with the archive"
else fail "play differs with the archive"; fi

run_tool restore-args 2 "needs --stream, --from and --to" -- archive restore vol --archive "$endpoint/$bucket" \
  --archive-keys "$keys"
run_tool restore-nothing 0 "restored 0 blocks of cam" -- archive restore vol --stream cam --from "$T0" --to "$T1" \
  --archive "$endpoint/$bucket" --archive-keys "$keys"
finish
