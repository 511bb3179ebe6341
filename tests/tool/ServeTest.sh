#!/usr/bin/env bash
# `corvane serve` over the loopback, as an HTTP client uses it: every endpoint of the API, every
# error status, the token rule, concurrent exports, and a client that leaves in the middle of a
# download while others go on being served.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"
source "$here/../support/serve-lib.sh"

"$CORVANE" serve --help | grep -q "corvane serve DIR" && pass "serve --help" || fail "serve --help"

make_clip clip.mp4 4
# A longer clip of more bytes, for a download larger than the sockets' buffers.
ffmpeg -v error -y -f lavfi -i "testsrc=size=640x480:rate=25" -t 20 -c:v libx264 -preset ultrafast -g 25 \
  -b:v 4M -pix_fmt yuv420p big.mp4
run_tool format 0 "formatted" -- format vol --size 1G
run_tool record-a 0 "cam +100 records" -- record vol clip.mp4 --stream cam --start 2026-12-25T07:00:00Z
run_tool record-b 0 "cam +100 records" -- record vol clip.mp4 --stream cam --start 2026-12-25T07:00:10Z
run_tool record-big 0 "big +500 records" -- record vol big.mp4 --stream big --start 2026-12-25T08:00:00Z

# The address rule: anything but the loopback needs a token; the token file must hold one.
run_tool listen-open 2 "needs --token-file" -- serve vol --listen 0.0.0.0:0
run_tool listen-bad 2 "not ADDR:PORT" -- serve vol --listen localhost
: >empty-token
run_tool token-empty 2 "holds no token" -- serve vol --listen 127.0.0.1:0 --token-file empty-token
run_tool token-missing 2 "cannot be read" -- serve vol --listen 127.0.0.1:0 --token-file nowhere
run_tool no-store 1 "" -- serve nowhere --listen 127.0.0.1:0

start_serve serve vol --listen 127.0.0.1:0
U="$SERVE_URL"
T0=1798182000000  # 2026-12-25T07:00:00Z

# check NAME STATUS URL PYTHON-EXPRESSION: GETs URL, checks the status and that the expression
# over the JSON body `j` is true.
check() {
  local name="$1" want="$2" url="$3" expr="$4" got
  got="$(curl -s -o "$name.body" -w '%{http_code}' "$U$url")"
  if [ "$got" != "$want" ]; then fail "$name: status $got, expected $want ($url)"; sed 's/^/    /' "$name.body" >&2; return 0; fi
  if [ -n "$expr" ] && ! python3 -c "import json,sys; j=json.load(open(sys.argv[1])); sys.exit(0 if ($expr) else 1)" "$name.body"; then
    fail "$name: $expr is false for $url"; sed 's/^/    /' "$name.body" >&2; return 0
  fi
  pass "$name"
}

check streams 200 /api/streams \
  "[(s['name'], s['records'], s['firstMs'], s['lastMs']) for s in j['streams']] == [('big', 500, 1798185600000, 1798185619960), ('cam', 200, $T0, $((T0 + 13960)))] and j['streams'][1]['bytes'] > 0 and j['streams'][1]['first'] == '2026-12-25T07:00:00.000Z'"
check volumes 200 /api/volumes \
  "len(j['volumes']) == 1 and all(v['capacity'] > v['used'] > 0 and v['blocksUsed'] >= 2 and v['lastStopClean'] and v['errors'] == [] and not v['recording'] for v in j['volumes'])"
check timeline 200 "/api/timeline?stream=cam&from=2026-12-25T06:59:00Z&to=$((T0 + 60000))" \
  "j['streams'] == [{'stream': 'cam', 'ranges': [{'begin': $T0, 'end': $((T0 + 3960))}, {'begin': $((T0 + 10000)), 'end': $((T0 + 13960))}], 'id': j['streams'][0]['id'], 'store': 0}]"
check timeline-all 200 /api/timeline "sorted(r['stream'] for r in j['streams']) == ['big', 'cam']"
check stats-span 200 "/api/stats/span?stream=cam" "j['command'] == 'span'"
check stats-days 200 "/api/stats/days" "j['command'] == 'days'"
check stats-size 200 "/api/stats/size?stream=big" "j['command'] == 'size'"
check stats-calendar 200 "/api/stats/calendar?from=2026-12-24T00:00:00Z&to=2026-12-26T00:00:00Z&zone=cet" "j['command'] == 'calendar'"
check stats-timeline 200 "/api/stats/timeline?stream=cam" "len(j['streams'][0]['ranges']) >= 2"
check stats-events 200 "/api/stats/events?stream=cam" "len(j['events']) >= 2"
check metrics-page 200 / ""
grep -q '<video id="player"' metrics-page.body && pass "the page is served at /" || fail "the page at /"

# Errors: 400 naming the parameter, 404 for unknown streams and for windows that hold nothing.
check e-nostream 400 "/api/export?from=$T0&to=$((T0 + 1000))" "j['parameter'] == 'stream'"
check e-from 400 "/api/export?stream=cam&from=yesterday&to=$T0" "j['parameter'] == 'from' and 'yesterday' in j['error']"
check e-nofrom 400 "/api/export?stream=cam&to=$T0" "j['parameter'] == 'from'"
check e-to 400 "/api/export?stream=cam&from=$T0&to=12:00" "j['parameter'] == 'to'"
check e-order 400 "/api/export?stream=cam&from=$((T0 + 2000))&to=$T0" "j['parameter'] == 'to'"
check e-format 400 "/api/export?stream=cam&from=$T0&to=$((T0 + 1000))&format=avi" "j['parameter'] == 'format'"
check e-unknown 404 "/api/export?stream=nope&from=$T0&to=$((T0 + 1000))" "j['parameter'] == 'stream' and 'cam' in j['error']"
check e-gap 404 "/api/export?stream=cam&from=$((T0 + 5000))&to=$((T0 + 6000))" "'nothing recorded for cam' in j['error']"
check e-before 404 "/api/export?stream=cam&from=1000&to=2000" "'nothing recorded for cam' in j['error']"
check p-nofrom 400 "/api/play?stream=cam" "j['parameter'] == 'from'"
check p-unknown 404 "/api/play?stream=nope&from=$T0" "j['parameter'] == 'stream'"
check p-after 404 "/api/play?stream=cam&from=$((T0 + 60000))" "'nothing recorded' in j['error']"
check t-from 400 "/api/timeline?from=soon" "j['parameter'] == 'from'"
check t-join 400 "/api/timeline?join=-1" "j['parameter'] == 'join'"
check t-unknown 404 "/api/timeline?stream=nope" "j['parameter'] == 'stream'"
check s-kind 404 "/api/stats/weather" "'not a statistic' in j['error']"
check s-zone 400 "/api/stats/calendar?zone=mars" "j['parameter'] == 'zone'"
check s-unknown 404 "/api/stats/span?stream=nope" "j['parameter'] == 'stream'"
got="$(curl -s -o /dev/null -w '%{http_code}' "$U/nothing-here")"
[ "$got" = 404 ] && pass "an unknown path is 404" || fail "an unknown path answered $got"

# Exports in every container decode to the frames `corvane export` writes into a file.
"$CORVANE" export vol --stream cam --raw --from $((T0 + 500)) --to $((T0 + 12500)) ref.mp4 >/dev/null
want="$(frames ref.mp4)"
for format in mp4 mkv ts; do
  got="$(curl -s -D "x-$format.head" -o "x.$format" -w '%{http_code}' \
    "$U/api/export?stream=cam&from=$((T0 + 500))&to=$((T0 + 12500))&format=$format")"
  n="$(frames "x.$format")"
  if [ "$got" = 200 ] && [ "$n" = "$want" ] && grep -qi '^transfer-encoding: chunked' "x-$format.head" &&
    grep -qi "^content-disposition: attachment; filename=\"cam-$((T0 + 500)).$format\"" "x-$format.head"; then
    pass "export as $format: $n frames, streamed (chunked), as an attachment"
  else
    fail "export as $format: status $got, $n frames (expected $want)"
  fi
done
# play: fragmented MP4 from the key frame at or before `from` to the stream's end.
got="$(curl -s -H 'Range: bytes=0-' -o play.mp4 -w '%{http_code}' "$U/api/play?stream=cam&from=$((T0 + 1500))")"
n="$(frames play.mp4)"
if [ "$got" = 200 ] && [ "$n" = 175 ] && ffprobe -v error -show_entries format_tags=major_brand -of csv=p=0 play.mp4 | grep -q iso5 &&
  grep -q moof play.mp4; then
  pass "play: fragmented MP4 of 175 frames from the key frame before from"
else
  fail "play: status $got, $n frames (expected 175)"
fi

# Concurrent exports: eight clients at once, each gets the whole of the same range.
"$CORVANE" export vol --stream big --raw --from 1798185600000 --to 1798185619960 bigref.mkv >/dev/null
want="$(frames bigref.mkv)"
pids=()
for i in 1 2 3 4 5 6 7 8; do
  curl -s -o "c$i.mkv" "$U/api/export?stream=big&from=1798185600000&to=1798185619960&format=mkv" &
  pids+=($!)
done
ok=1
for i in 1 2 3 4 5 6 7 8; do
  wait "${pids[$((i - 1))]}" || ok=0
  [ "$(frames "c$i.mkv")" = "$want" ] || ok=0
done
[ "$ok" = 1 ] && pass "eight concurrent exports, each $want frames" || fail "concurrent exports"

# A client that reads a little of a large download and leaves: the server stops that remux, goes
# on serving the others and holds nothing of it afterwards.
python3 - "$U" <<'PY' || fail "a client leaving mid-export"
import socket, sys, time, urllib.parse, urllib.request
u = urllib.parse.urlparse(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect((u.hostname, u.port))
s.sendall(b"GET /api/export?stream=big&from=1798185600000&to=1798185619960&format=ts HTTP/1.1\r\nHost: x\r\n\r\n")
got = s.recv(4096)
assert got.startswith(b"HTTP/1.1 200"), got[:100]
def streaming():
    text = urllib.request.urlopen(sys.argv[1] + "/metrics", timeout=10).read().decode()
    return int([l for l in text.splitlines() if l.startswith("corvane_serve_streaming ")][0].split()[1])
assert streaming() == 1, "the export in progress is not counted"
# Meanwhile another client is served in full.
body = urllib.request.urlopen(sys.argv[1] + "/api/export?stream=cam&from=1798182000000&to=1798182003960", timeout=20).read()
assert len(body) > 10000, len(body)
s.close()
end = time.monotonic() + 20
while streaming() != 0:
    assert time.monotonic() < end, "the remux of the client that left did not stop"
    time.sleep(0.05)
print("ok: a client leaving mid-export: the others are served, its remux stops")
PY
check after-leave 200 /api/streams "len(j['streams']) == 2"

curl -s "$U/metrics" >metrics.txt
for pattern in '^corvane_stream_last_record_age_seconds\{stream="cam"\} [0-9]+\.[0-9]+$' \
  '^corvane_stream_bytes\{stream="big"\} [1-9][0-9]*$' '^corvane_volume_capacity_bytes\{volume=".*vol"\} [1-9][0-9]*$' \
  '^corvane_volume_used_bytes\{volume=".*vol"\} [1-9][0-9]*$' '^# TYPE corvane_file_errors_total counter$'; do
  grep -qE "$pattern" metrics.txt && pass "metrics: $pattern" || fail "metrics lack $pattern"
done
stop_serve serve

# With a token: every request needs it, a wrong one is refused, and it is never logged.
printf 's3cret-token-4711\n' >token
start_serve tok vol --listen 127.0.0.1:0 --token-file token
for case in "none::401" "wrong:Bearer s3cret-token-4712:401" "short:Bearer s3cret:401" "basic:Basic s3cret-token-4711:401" \
  "right:Bearer s3cret-token-4711:200"; do
  IFS=: read -r name header want <<<"$case"
  got="$(curl -s -o /dev/null -w '%{http_code}' ${header:+-H "Authorization: $header"} "$SERVE_URL/api/streams")"
  [ "$got" = "$want" ] && pass "token $name: $got" || fail "token $name: $got, expected $want"
done
got="$(curl -s -o /dev/null -w '%{http_code}' "$SERVE_URL/")"
[ "$got" = 401 ] && pass "token: the page too needs it" || fail "token: the page answered $got"
stop_serve tok
if grep -q s3cret tok.out tok.err; then fail "the token appears in the server's output"; else pass "the token is never logged"; fi

finish
