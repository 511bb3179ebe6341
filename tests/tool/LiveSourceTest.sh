#!/usr/bin/env bash
# A live source that drops out and comes back: an RTSP camera on the loopback (GStreamer's RTSP
# server) is recorded, stopped for a few seconds and started again. The recorder reopens it by
# itself; the export decodes cleanly, its timestamps advance across the gap, and the timeline
# shows the gap. SIGTERM stops the recorder cleanly.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"

if ! /usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null ||
   ! gst-inspect-1.0 x264enc >/dev/null 2>&1; then
  echo "SKIP: GStreamer's RTSP server (gir1.2-gst-rtsp-server-1.0, python3-gi, gstreamer1.0-plugins-ugly) is missing"
  exit 77
fi
port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# start_camera: the server runs in the background; returns once it listens (bounded).
start_camera() {
  /usr/bin/python3 "$here/rtsp-camera.py" "$port" >camera.out 2>camera.err &
  camera=$!
  children+=("$camera")
  for _ in $(seq 1 100); do
    grep -q ready camera.out 2>/dev/null && return 0
    kill -0 "$camera" 2>/dev/null || break
    sleep 0.1
  done
  echo "the RTSP camera did not start: $(cat camera.err)" >&2
  exit 1
}
# wait_records N: bounded wait until the store holds more than N records of cam.
wait_records() {
  local n
  for _ in $(seq 1 300); do
    n="$(records_of store cam --read-only 2>/dev/null || echo 0)"
    [ "${n:-0}" -gt "$1" ] && { echo "$n"; return 0; }
    sleep 0.1
  done
  echo "${n:-0}"
  return 1
}

start_camera
mkdir store
"$CORVANE" record store "rtsp://127.0.0.1:$port/cam" --stream cam --on-demand --stall 2 >recorder.out 2>recorder.err &
recorder=$!
children+=("$recorder")
before="$(wait_records 40)" && pass "recording from the camera ($before records)" || fail "no records from the camera"

kill "$camera"
wait "$camera" 2>/dev/null || true
for _ in $(seq 1 200); do grep -q "reopening" recorder.err && break; sleep 0.1; done
grep -q "reopening" recorder.err && pass "the drop-out is reported: $(grep -m1 reopening recorder.err)" ||
  fail "the drop-out was not reported"
sleep 4   # the camera stays away long enough for a gap in the timeline (3 s or more)
start_camera
after="$(wait_records $((before + 40)))" && pass "recording again after the camera came back ($after records)" ||
  fail "no records after the camera came back ($after)"

kill -TERM "$recorder"
rc=0
wait "$recorder" || rc=$?
[ "$rc" -eq 0 ] && pass "SIGTERM: the recorder stopped with status 0" || { fail "SIGTERM: status $rc"; cat recorder.err >&2; }

first="$("$CORVANE" info store --read-only --json --raw | /usr/bin/env python3 -c 'import json,sys; print(json.load(sys.stdin)["streams"][0]["firstMs"])')"
last="$("$CORVANE" info store --read-only --json --raw | /usr/bin/env python3 -c 'import json,sys; print(json.load(sys.stdin)["streams"][0]["lastMs"])')"
run_tool export 0 "exported" -- export store --stream cam --from "$first" --to "$last" --raw --read-only live.mkv
ffmpeg -v error -i live.mkv -f null - >decode.log 2>&1 || echo "ffmpeg exited with status $?" >>decode.log
errors="$(head -n 5 decode.log)"
[ -z "$errors" ] && pass "the export decodes cleanly" || fail "the export does not decode cleanly: $errors"
ffprobe -v error -select_streams v:0 -show_entries packet=dts_time -of csv=p=0 live.mkv | cut -d, -f1 | grep -v '^$' >dts.txt
if awk 'NR > 1 && $1 <= prev { bad = 1 } { prev = $1 } END { exit bad }' dts.txt; then
  pass "timestamps advance across the gap ($(wc -l <dts.txt) packets)"
else
  fail "timestamps do not advance"
fi
gap="$(awk 'NR > 1 && $1 - prev > max { max = $1 - prev } { prev = $1 } END { print max }' dts.txt)"
awk -v g="$gap" 'BEGIN { exit !(g >= 3) }' && pass "the export shows the gap ($gap s)" || fail "no gap in the export (largest step $gap s)"
# --duration is wall time for a live source: a camera that never answers still ends on time, and
# with nothing recorded the status is 1.
dead="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir dead
t0=$SECONDS
run_tool duration-dead 1 "nothing was recorded" -- record dead "rtsp://127.0.0.1:$dead/cam" --on-demand --duration 3 --stream gone
# Bounded loosely (the fault was a recorder still running minutes later), so that a slow machine
# or a sanitizer build does not fail it.
[ $((SECONDS - t0)) -le 20 ] && pass "--duration 3 on a dead camera ended after $((SECONDS - t0)) s" ||
  fail "--duration 3 on a dead camera took $((SECONDS - t0)) s"
run_tool timeline 0 "cam +\|[.#]*#[.]+#[.#]*\|" -- timeline store --from "$first" --to "$last" --raw --read-only --svg live.svg
finish
