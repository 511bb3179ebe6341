#!/usr/bin/env bash
# `corvane serve` over several store folders: one server lists every store's streams and volumes,
# each naming its store; a stream name that two stores hold is asked for with store=N, one that a
# single store holds is found without it.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/tool-lib.sh" "$1"
source "$here/../support/serve-lib.sh"

T0MS=1798182000000  # 2026-12-25T07:00:00Z
make_clip clip.mp4 2
make_clip long.mp4 4
run_tool format-a 0 "formatted" -- format a --size 1G
mkdir b
run_tool record-a 0 "cam +50 records" -- record a clip.mp4 --stream cam --start "$T0"
run_tool record-b 0 "cam +100 records" -- record b long.mp4 --stream cam --start "$T0" --on-demand
run_tool record-b2 0 "door +50 records" -- record b clip.mp4 --stream door --start "$T0" --on-demand
run_tool twice 2 "named twice" -- serve a ./a --listen 127.0.0.1:0

start_serve serve a b --listen 127.0.0.1:0
U="$SERVE_URL"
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
  "[(s['name'], s['store'], s['records'], s['directory'].split('/')[-1]) for s in j['streams']] == [('cam', 0, 50, 'a'), ('cam', 1, 100, 'b'), ('door', 1, 50, 'b')]"
check volumes 200 /api/volumes \
  "sorted((v['store'], v['path'].split('/')[-1]) for v in j['volumes']) == [(0, 'a'), (1, 'b')] and [s['mode'] for s in j['stores']] == [6, 5]"
check timeline 200 /api/timeline \
  "sorted((r['store'], r['stream'], r['ranges'][0]['end']) for r in j['streams']) == [(0, 'cam', $((T0MS + 1960))), (1, 'cam', $((T0MS + 3960))), (1, 'door', $((T0MS + 1960)))]"
check timeline-store 200 "/api/timeline?store=1" "sorted(r['stream'] for r in j['streams']) == ['cam', 'door']"
# The stream's store decides: the same name in two stores needs store=N.
check ambiguous 400 "/api/play?stream=cam&from=$T0MS" "j['parameter'] == 'store' and 'several stores' in j['error']"
check bad-store 400 "/api/play?stream=cam&store=2&from=$T0MS" "j['parameter'] == 'store'"
check not-there 404 "/api/play?stream=door&store=0&from=$T0MS" "j['parameter'] == 'stream'"
check nowhere 404 "/api/play?stream=gate&from=$T0MS" "j['parameter'] == 'stream'"
check stats-which 400 /api/stats/span "j['parameter'] == 'store'"
check stats-mixed 400 "/api/stats/span?stream=door&stream=cam" "j['parameter'] == 'store'"
check stats-elsewhere 404 "/api/stats/span?stream=door&store=0" "j['parameter'] == 'stream'"
check stats-door 200 "/api/stats/span?stream=door" "j['store'] == 1"
for case in "0:50" "1:100"; do
  IFS=: read -r store want <<<"$case"
  curl -s -o "cam-$store.mp4" "$U/api/play?stream=cam&store=$store&from=$T0MS"
  [ "$(frames "cam-$store.mp4")" = "$want" ] && pass "play of cam in store $store: $want frames" ||
    fail "play of cam in store $store: $(frames "cam-$store.mp4") frames, expected $want"
done
curl -s -o door.mp4 "$U/api/export?stream=door&from=$T0MS&to=$((T0MS + 2000))"
[ "$(frames door.mp4)" = 50 ] && pass "export of door, the stream of one store, without store=" || fail "export of door"
curl -s "$U/metrics" >metrics.txt
for pattern in '^corvane_stream_bytes\{stream="cam",store=".*/a"\} [1-9]' '^corvane_stream_bytes\{stream="cam",store=".*/b"\} [1-9]' \
  '^corvane_volumes 2$' '^corvane_volume_used_bytes\{volume=".*/b"\} [1-9]'; do
  grep -qE "$pattern" metrics.txt && pass "metrics: $pattern" || fail "metrics lack $pattern"
done
[ "$(grep -c '^# TYPE corvane_volume_used_bytes ' metrics.txt)" = 1 ] && pass "metrics: each family once" || fail "metrics: a family repeated"
stop_serve serve
finish
