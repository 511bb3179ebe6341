#!/usr/bin/env bash
# `corvane serve` beside a running recorder: play of a stream still being recorded goes on as new
# records are stored, and ends by itself once the recorder has stopped; a client that leaves, and
# the server's own stop, end a playback that is following.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"
source "$here/../support/serve-lib.sh"

T0MS=1798182000000  # 2026-12-25T07:00:00Z
# 8 s of video with its audio: play follows both tracks of the camera.
ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 8 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -shortest clip.mp4

# streaming: what the server says it is sending.
streaming() { curl -s "$SERVE_URL/metrics" | awk '$1 == "corvane_serve_streaming" {print $2}'; }
# wait_stored DIR NAME RECORDER: waits (bounded) until a reader sees records of NAME in DIR.
wait_stored() {
  local n=0
  for _ in $(seq 1 200); do
    if [ -d "$1/Database" ] && n="$(records_of "$1" "$2" 2>/dev/null)" && [ "${n:-0}" -gt 0 ]; then return 0; fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# stored NAME: the records of NAME the server counts in the store now.
stored() {
  curl -s "$SERVE_URL/api/streams" | python3 -c '
import json, sys
print(next((s["records"] for s in json.load(sys.stdin)["streams"] if s["name"] == sys.argv[1]), 0))' "$1"
}

mkdir live
"$CORVANE" record live clip.mp4 --stream cam --on-demand --realtime --start "$T0" >rec.out 2>rec.err &
recorder=$!
children+=("$recorder")
# serve opens the store's volumes when it starts: the recorder makes the volume first.
wait_stored live cam "$recorder" ||
  { fail "the recorder stored nothing"; cat rec.out rec.err >&2; finish; }
start_serve serve live --listen 127.0.0.1:0

before="$(stored cam)"
curl -s -o follow.mp4 --max-time 60 "$SERVE_URL/api/play?stream=cam&from=$T0MS" &
player=$!
children+=("$player")
rc=0
wait "$recorder" || rc=$?
[ "$rc" -eq 0 ] && grep -qE "cam +200 records" rec.out || { fail "the recording: status $rc"; cat rec.out rec.err >&2; }
[ "$before" -lt 200 ] && pass "the playback was asked for when $before of 200 records were stored" ||
  fail "the recording was over ($before records) before the playback was asked for"
# The count of /api/streams was made while recording; asked again, only what came since is added.
after="$(stored cam)"
[ "$after" = 200 ] && pass "/api/streams counts all 200 records after counting $before of them mid-recording" ||
  fail "/api/streams counts $after records after the recording, 200 were stored"
# The response ends by itself after the recorder's stop; curl's bound would end it with status 28.
rc=0
wait "$player" || rc=$?
[ "$rc" -eq 0 ] && pass "the playback ended by itself after the recorder stopped" || fail "the playback: curl status $rc"
packets clip.mp4 >want.txt
packets follow.mp4 >got.txt
if cmp -s want.txt got.txt; then
  pass "the playback went on past the $before records of its request: all 200 video packets, each once, in order"
else
  fail "the playback holds $(wc -l <got.txt) video packets, the clip 200"
fi
packets clip.mp4 0:a:0 >want-audio.txt
packets follow.mp4 0:a:0 >got-audio.txt
cmp -s want-audio.txt got-audio.txt && pass "and all $(wc -l <want-audio.txt) audio packets, each once, in order" ||
  fail "the playback holds $(wc -l <got-audio.txt) audio packets, the clip $(wc -l <want-audio.txt)"

# A recording that is over ends its playback at its end, without waiting.
start=$SECONDS
curl -s -o done.mp4 --max-time 20 "$SERVE_URL/api/play?stream=cam&from=$((T0MS + 4000))"
[ $((SECONDS - start)) -lt 2 ] && [ "$(frames done.mp4)" = 100 ] && pass "a finished recording: play ends at its end" ||
  fail "a finished recording: play took $((SECONDS - start)) s, $(frames done.mp4) frames"

# A second recording: a client that leaves stops being served while the recorder goes on, and the
# server's stop ends a playback that follows.
"$CORVANE" record live clip.mp4 --stream cam2 --on-demand --realtime --start "$T0" >rec2.out 2>rec2.err &
recorder=$!
children+=("$recorder")
wait_stored live cam2 "$recorder" ||
  fail "the second recorder stored nothing"
rc=0
curl -s -o left.mp4 --max-time 1 "$SERVE_URL/api/play?stream=cam2&from=$T0MS" || rc=$?
[ "$rc" -eq 28 ] && pass "a client following the recording leaves after 1 s" || fail "the client that left: curl status $rc"
if timeout 10 bash -c "until [ \"\$(curl -s '$SERVE_URL/metrics' | awk '\$1 == \"corvane_serve_streaming\" {print \$2}')\" = 0 ]; do sleep 0.1; done"; then
  pass "the playback of the client that left ends while the recorder goes on"
else
  fail "the playback of the client that left goes on ($(streaming) streaming)"
fi
kill -0 "$recorder" 2>/dev/null && pass "the recorder was still recording then" || fail "the recorder ended too soon for this check"
curl -s -o stopped.mp4 --max-time 30 "$SERVE_URL/api/play?stream=cam2&from=$T0MS" &
player=$!
children+=("$player")
timeout 10 bash -c "until [ \"\$(curl -s '$SERVE_URL/metrics' | awk '\$1 == \"corvane_serve_streaming\" {print \$2}')\" = 1 ]; do sleep 0.05; done" ||
  fail "the second playback did not start"
stop_serve serve
rc=0
wait "$player" || rc=$?
[ "$rc" -ne 28 ] && pass "the server's stop ended the playback that followed (curl status $rc)" ||
  fail "the playback went on until curl gave up"
kill -INT "$recorder" 2>/dev/null || true
wait "$recorder" || true
finish
