#!/usr/bin/env bash
# A reader beside a recorder, on an on-demand store and on a preallocated one: `corvane record`
# records a clip at its own pace while `info`, `play`, `stats` and `export` read the same directory
# from other processes (read-only roots) and see what was stored up to the last finished batch;
# `info` names the recorder's process, a second recorder and `repair` are refused. SIGINT stops the
# recorder cleanly: everything it queued is written, and it says how much.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"

make_clip clip.mp4 6
# check_beside KIND STORE RECORD-OPTIONS...: one recorder, readers beside it, then its clean stop.
check_beside() {
  local kind="$1" store="$2"
  shift 2
  "$CORVANE" record "$store" clip.mp4 --stream live "$@" --realtime --start "$T0" >"$kind.out" 2>"$kind.err" &
  local recorder=$!
  children+=("$recorder")

  # Bounded wait until the reader sees records: each look is a new read-only root over the files.
  local seen=0
  for _ in $(seq 1 150); do
    if [ -d "$store/Database" ] && seen="$(records_of "$store" live 2>/dev/null)" && [ "${seen:-0}" -gt 0 ]; then break; fi
    if ! kill -0 "$recorder" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ "${seen:-0}" -gt 0 ] && pass "$kind: a read-only reader sees $seen records while recording goes on" ||
    fail "$kind: the reader saw no records while recording"

  run_tool "$kind-play-beside" 0 "07:00:00.000Z +[0-9]+ +key" -- play "$store" --stream live --from "$T0" --count 5
  run_tool "$kind-info-beside" 0 "in use by a recorder \(process $recorder\)" -- info "$store"
  run_tool "$kind-stats-beside" 0 "span of 1 device" -- stats "$store" span
  run_tool "$kind-export-beside" 0 "exported [0-9]+ packets" -- export "$store" --stream live --from "$T0" --to 2026-12-25T07:01:00Z beside-$kind.mp4
  run_tool "$kind-second-recorder" 1 "in use by a recorder \(process $recorder\)" -- record "$store" clip.mp4 --stream other "$@"
  run_tool "$kind-repair-beside" 1 "is in use: a recorder \(process [0-9]+\).*Nothing was changed" -- repair "$store"

  kill -INT "$recorder"
  local rc=0 t0=$SECONDS
  wait "$recorder" || rc=$?
  # The recorder stops within 2 s (a watchdog ends it then); the bound here is loose for slow builds.
  [ $((SECONDS - t0)) -le 5 ] && pass "$kind: SIGINT: stopped in $((SECONDS - t0)) s" || fail "$kind: SIGINT: stopping took $((SECONDS - t0)) s"
  [ "$rc" -eq 0 ] && pass "$kind: SIGINT: the recorder stopped with status 0" || { fail "$kind: SIGINT: status $rc"; cat "$kind.err" >&2; }
  grep -q "stopped, writing what is queued" "$kind.out" && pass "$kind: SIGINT: the recorder said it stopped" ||
    fail "$kind: SIGINT: no stop message: $(cat "$kind.out")"
  run_tool "$kind-info-after" 0 "last stop clean" -- info "$store"
  local said stored
  said="$(awk '$1 == "live" { print $2 }' "$kind.out")"
  stored="$(records_of "$store" live)"
  [ -n "$said" ] && [ "$said" = "$stored" ] && pass "$kind: everything queued was written ($stored records)" ||
    fail "$kind: the recorder queued $said records, the store holds $stored"

  # What was stored is the beginning of the clip, packet for packet.
  run_tool "$kind-export" 0 "exported $stored packets" -- export "$store" --stream live --from "$T0" --to 2026-12-25T07:01:00Z "part-$kind.mp4"
  packets clip.mp4 >clip-packets.txt
  head -n "$stored" clip-packets.txt >"want-$kind.txt"
  packets "part-$kind.mp4" 0 >"got-$kind.txt"
  cmp -s "want-$kind.txt" "got-$kind.txt" && pass "$kind: the stored part is the clip's first $stored packets" ||
    fail "$kind: the stored part differs"
}

mkdir ondemand
check_beside ondemand ondemand --on-demand
run_tool format-pre 0 "formatted" -- format pre --size 1G
check_beside preallocated pre
finish
