#!/usr/bin/env bash
# `corvane record --metrics`: a recorder's figures at /metrics while it runs. The source is a pipe
# that delivers two seconds of video and then stays open without sending more, as a camera that
# stops: the records count stops at what was sent and the age of the last record grows.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"

run_tool metrics-open 2 "only a loopback address" -- record vol clip.ts --metrics 0.0.0.0:9100
run_tool metrics-bad 2 "not ADDR:PORT" -- record vol clip.ts --metrics 9100

run_tool format 0 "formatted" -- format vol --size 1G
mkfifo live.ts
# The writer's end stays open (held by the sleep) after ffmpeg has sent its 50 frames.
{ ffmpeg -v error -f lavfi -i "testsrc=size=320x240:rate=25" -t 2 -c:v libx264 -preset veryfast -g 25 \
    -pix_fmt yuv420p -f mpegts -; exec sleep 120; } >live.ts &
feeder=$!
children+=("$feeder")
"$CORVANE" record vol live.ts --stream cam --start 2026-12-25T07:00:00Z --metrics 127.0.0.1:0 >record.out 2>record.err &
recorder=$!
children+=("$recorder")
timeout 20 bash -c "until grep -q '^metrics on ' record.out; do kill -0 $recorder 2>/dev/null || exit 1; sleep 0.05; done" ||
  { fail "the recorder did not serve its metrics"; cat record.out record.err >&2; finish; }
url="$(sed -n 's/^metrics on //p' record.out)"

# value METRIC-PATTERN: the value of the first sample that matches.
value() { curl -s "$url" | grep -E "^$1 " | head -n 1 | awk '{print $2}'; }

# The demuxer keeps the last few packets of a pipe until it ends.
if timeout 20 bash -c "until [ \"\$(curl -s '$url' | grep -E '^corvane_record_records_total\{stream=\"cam\"\} ' | awk '{print \$2}')\" -ge 40 ] 2>/dev/null; do sleep 0.05; done"; then
  pass "metrics: the records sent are counted"
else
  fail "metrics: records_total never reached 40"; curl -s "$url" >&2
fi
records1="$(value 'corvane_record_records_total\{stream="cam"\}')"
age1="$(value 'corvane_record_last_record_age_seconds\{stream="cam"\}')"
if timeout 20 bash -c "until python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > float(sys.argv[2]) + 1 else 1)' \"\$(curl -s '$url' | grep -E '^corvane_record_last_record_age_seconds\{stream=\"cam\"\} ' | awk '{print \$2}')\" '$age1'; do sleep 0.1; done"; then
  pass "metrics: the age of the last record grows while the source sends nothing"
else
  fail "metrics: the last record's age did not grow from $age1"
fi
curl -s "$url" >scrape.txt
records2="$(grep -E '^corvane_record_records_total\{stream="cam"\} ' scrape.txt | awk '{print $2}')"
[ "$records1" = "$records2" ] && pass "metrics: no record counted while the source sends nothing ($records2)" ||
  fail "metrics: records went from $records1 to $records2 while the source sent nothing"
# The writer keeps a stream's last records queued until its group of pictures is complete or the
# stream has been quiet for 5 s: the queue depth shows them, then goes to 0 with every record taken
# stored.
queued="$(grep -E '^corvane_record_queue_depth\{stream="cam"\} ' scrape.txt | awk '{print $2}')"
stored2="$(grep -E '^corvane_record_stored_records_total\{stream="cam"\} ' scrape.txt | awk '{print $2}')"
[ $((queued + stored2)) = "$records2" ] && pass "metrics: taken = stored + queued ($records2 = $stored2 + $queued)" ||
  fail "metrics: $records2 taken, $stored2 stored, $queued queued"
settled=0
for _ in $(seq 1 200); do
  curl -s "$url" >settled.txt
  if grep -qE '^corvane_record_queue_depth_all 0$' settled.txt &&
    grep -qE "^corvane_record_stored_records_total\{stream=\"cam\"\} $records2\$" settled.txt; then settled=1; break; fi
  sleep 0.05
done
[ "$settled" = 1 ] && pass "metrics: the quiet stream's queue is written: all $records2 records stored, the queue empty" ||
  fail "metrics: the queue did not empty: $(grep -E '^corvane_record_(queue_depth|stored_records)' settled.txt | tr '\n' ' ')"
for pattern in '^corvane_record_bytes_total\{stream="cam"\} [1-9][0-9]*$' '^corvane_record_packets_total [1-9][0-9]*$' \
  '^corvane_volume_capacity_bytes\{volume=".*vol"\} [1-9][0-9]*$' '^corvane_volume_used_bytes\{volume=".*vol"\} [1-9][0-9]*$' \
  '^# TYPE corvane_file_errors_total counter$' '^# TYPE corvane_record_dropped_total counter$' \
  '^corvane_record_stored_bytes_total\{stream="cam"\} [1-9][0-9]*$' '^corvane_volumes 1$' '^corvane_volumes_with_room 1$' \
  '^corvane_record_lost_total\{stream="cam"\} 0$'; do
  grep -qE "$pattern" scrape.txt && pass "metrics: $pattern" || fail "metrics lack $pattern"
done
curl -s -o /dev/null -w '%{http_code}' "${url%/metrics}/other" | grep -q 404 && pass "metrics: other paths 404" || fail "metrics: other paths"

# The camera goes away: the pipe ends, the recording ends with what was sent.
kill "$feeder"
rc=0
timeout 30 tail --pid="$recorder" -f /dev/null || { fail "the recorder did not end after its source"; kill "$recorder"; }
wait "$recorder" || rc=$?
if [ "$rc" -eq 0 ] && grep -qE "cam +50 records" record.out; then pass "the recording ends with its 50 records"
else fail "the recording ended with status $rc"; cat record.out record.err >&2; fi
finish
