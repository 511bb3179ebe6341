#!/usr/bin/env bash
# `corvane record --metrics` on a disk that fills up: a recorder on a small tmpfs (mounted for the
# test, so it needs root) takes more than the disk holds. While it runs, its /metrics shows the
# write failures as file errors of the volume, the records taken but not stored as its queue, and
# the age of the last stored record growing while packets are still taken.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"

if [ "$(id -u)" != 0 ]; then echo "skipped: mounting a tmpfs needs root"; exit 77; fi
mkdir disk
if ! mount -t tmpfs -o size=40m tmpfs disk 2>mount.err; then
  echo "skipped: cannot mount a tmpfs: $(cat mount.err)"; exit 77
fi
unmount_disk() {
  local pid
  for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  umount disk 2>/dev/null || umount -l disk || true
  cleanup
}
trap unmount_disk EXIT

# 200 frames of noise, about 100 MB: more than the disk holds. MPEG-TS so that a pipe carries it.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x480:rate=25" -vf noise=alls=100:allf=t -c:v libx264 -preset ultrafast \
  -qp 10 -g 25 -t 8 -pix_fmt yuv420p -f mpegts noise.ts
run_tool format 0 "formatted" -- format disk/vol --size 38M --on-demand
mkfifo live.ts
# The pipe stays open after the clip, as a camera that keeps its connection: the recorder keeps
# running (and serving its figures) with the writer failing on the full disk.
{ cat noise.ts; exec sleep 120; } >live.ts &
children+=($!)
"$CORVANE" record disk/vol live.ts --stream cam --on-demand --start "$T0" --metrics 127.0.0.1:0 >record.out 2>record.err &
recorder=$!
children+=("$recorder")
timeout 20 bash -c "until grep -q '^metrics on ' record.out; do kill -0 $recorder 2>/dev/null || exit 1; sleep 0.05; done" ||
  { fail "the recorder did not serve its metrics"; cat record.out record.err >&2; finish; }
url="$(sed -n 's/^metrics on //p' record.out)"

# sample FILE PATTERN: the value of the first sample in FILE that matches.
sample() { grep -E "^$2 " "$1" | head -n 1 | awk '{print $2}'; }
errors_seen=0
for _ in $(seq 1 200); do
  curl -s "$url" >scrape1.txt || true
  if grep -qE '^corvane_file_errors_total\{code="[0-9]+",volume=".*/disk/vol"\} [1-9]' scrape1.txt; then errors_seen=1; break; fi
  sleep 0.05
done
[ "$errors_seen" = 1 ] && pass "the full disk shows as file errors of the volume: $(grep '^corvane_file_errors_total' scrape1.txt | head -n 1)" ||
  { fail "no file error of the volume was counted"; cat scrape1.txt >&2; }
[ "$(df --output=avail disk | tail -n 1 | tr -d ' ')" -lt 1024 ] && pass "the disk is full" || fail "the disk is not full: $(df disk | tail -n 1)"

depth="$(sample scrape1.txt 'corvane_record_queue_depth_all')"
taken="$(sample scrape1.txt 'corvane_record_records_total\{stream="cam"\}')"
stored="$(sample scrape1.txt 'corvane_record_stored_records_total\{stream="cam"\}')"
[ "${depth:-0}" -gt 0 ] && [ "$depth" -eq $((taken - stored)) ] &&
  pass "the queue holds what was taken and not stored: $depth = $taken - $stored" ||
  fail "queue depth ${depth:-none}, taken ${taken:-none}, stored ${stored:-none}"
grep -qE '^corvane_volumes_with_room 0$' scrape1.txt && pass "no volume with room is left" || fail "volumes with room: $(grep with_room scrape1.txt)"

# Nothing more is stored: the age of the last stored record grows, its count does not.
age1="$(sample scrape1.txt 'corvane_record_last_record_age_seconds\{stream="cam"\}')"
grown=0
for _ in $(seq 1 100); do
  curl -s "$url" >scrape2.txt || true
  age2="$(sample scrape2.txt 'corvane_record_last_record_age_seconds\{stream="cam"\}')"
  if python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) + 1 else 1)' "${age2:-0}" "$age1"; then grown=1; break; fi
  sleep 0.05
done
[ "$grown" = 1 ] && pass "the last stored record's age grows ($age1 s, then $age2 s)" || fail "the age did not grow from $age1"
[ "$(sample scrape2.txt 'corvane_record_stored_records_total\{stream="cam"\}')" = "$stored" ] &&
  pass "no record counted stored on the full disk" || fail "stored records went on: $(grep stored_records scrape2.txt)"

kill -INT "$recorder"
rc=0
timeout 30 tail --pid="$recorder" -f /dev/null || fail "the recorder did not stop on SIGINT"
wait "$recorder" || rc=$?
[ "$rc" -eq 1 ] && grep -qE "were not stored|before everything queued was written" record.err && pass "the recorder ends with status 1, saying that not everything was stored" ||
  { fail "the recorder ended with status $rc"; cat record.out record.err >&2; }
finish
