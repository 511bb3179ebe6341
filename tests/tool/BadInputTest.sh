#!/usr/bin/env bash
# Bad input to the tool: damaged and truncated sources, a packet larger than a record may be, codec
# parameters that change mid-way, an unknown stream, an empty range, a directory that is no
# volume. Each gets a clear message and a non-zero exit status, and the stream recorded before
# stays exactly as it was.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"

make_clip keep.mp4 3
make_clip small.ts 2
ffmpeg -v error -y -f lavfi -i "testsrc=size=640x480:rate=25" -t 2 -c:v libx264 -preset veryfast -g 25 \
  -pix_fmt yuv420p large.ts
cat small.ts large.ts >changing.ts                  # 320x240, then 640x480 in the same stream
# Not a media file: the same bytes every run (fresh random bytes are now and then probed as some
# format with a subtitle stream, which is another message).
python3 -c 'import random, sys; r = random.Random(20261225); sys.stdout.buffer.write(r.randbytes(200000))' >junk.mp4
head -c "$(($(stat -c %s keep.mp4) / 2))" keep.mp4 >cut.mp4   # its index (at the end) is cut off
# Two frames of 4096x4096 RGB: 48 MiB packets, more than a third of a 128 MiB block.
ffmpeg -v error -y -f lavfi -i "testsrc=size=4096x4096:rate=1" -t 2 -c:v rawvideo -pix_fmt rgb24 huge.nut
mkdir empty

run_tool format 0 "formatted" -- format vol --size 1G
run_tool record-keep 0 "keep +75 records" -- record vol keep.mp4 --stream keep --start "$T0"
run_tool export-before 0 "exported 75 packets" -- export vol --stream keep --from "$T0" --to 2026-12-25T07:00:09Z before.mp4
packets before.mp4 >before.txt

#         name          status  message                                        arguments
cases=(
  "junk            1  junk.mp4: Invalid data                                 record vol junk.mp4 --stream junk"
  "truncated       1  cut.mp4: .*(Invalid data|moov)                         record vol cut.mp4 --stream cut"
  "missing         1  nosuch.mp4: No such file                               record vol nosuch.mp4 --stream nosuch"
  "oversized       1  refused: invalid argument \\(104\\)                    record vol huge.nut --stream huge"
  "codec-change    1  codec parameters changed                               record vol changing.ts --stream changing --start $T0"
  "unknown-play    1  no stream named nosuch in .*streams:.*keep             play vol --stream nosuch --from $T0"
  "unknown-export  1  no stream named nosuch                                 export vol --stream nosuch --from $T0 --to 2026-12-25T08:00:00Z x.mp4"
  "empty-range     1  nothing recorded for keep between .* nothing was written   export vol --stream keep --from 2026-12-25T09:00:00Z --to 2026-12-25T10:00:00Z empty.mp4"
  "empty-play      1  nothing recorded for keep between                      play vol --stream keep --from 2026-12-25T09:00:00Z"
  "bad-extension   2  must end in .mp4, .mkv or .ts                          export vol --stream keep --from $T0 --to $T0 out.avi"
  "bad-time        2  --from 25.12.2026: not a time                          play vol --stream keep --from 25.12.2026"
  "info-empty      1  empty: not a volume                                    info empty"
  "record-empty    1  empty: not a preallocated volume                       record empty keep.mp4"
  "export-empty    1  empty: not a volume                                    export empty --stream keep --from $T0 --to $T0 y.mp4"
  "read-only-pre   0  preallocated store, read-only                          info vol --read-only"
  "no-directory    1  nowhere: no such directory                             info nowhere"
)
for c in "${cases[@]}"; do
  read -r name status rest <<<"$c"
  message="$(sed -E 's/ {2,}.*$//' <<<"$rest")"
  read -r -a argv <<<"$(sed -E 's/^.* {2,}//' <<<"$rest")"
  run_tool "$name" "$status" "$message" -- "${argv[@]}"
done
[ ! -e empty.mp4 ] && pass "an empty range leaves no file" || fail "an empty range left empty.mp4"

# The stream whose codec changed keeps what came before the change: the packets of small.ts (the
# last one, where the files meet, holds bytes of both).
run_tool export-changing 0 "exported" -- export vol --stream changing --from "$T0" --to 2026-12-25T07:00:09Z changing.ts
packets small.ts >want.txt
packets changing.ts 0 >got.txt
n="$(wc -l <got.txt)"
if [ "$n" -ge 49 ] && cmp -s <(head -n $((n - 1)) want.txt) <(head -n $((n - 1)) got.txt); then
  pass "before the codec change: $n packets kept"
else fail "before the codec change: $n packets, not the source's"; fi

# The oversized packets were refused, nothing else of the stream is left half-stored.
run_tool info-after 0 "keep" -- info vol
[ "$(records_of vol keep)" = 75 ] && pass "keep still has 75 records" || fail "keep has $(records_of vol keep) records"
run_tool export-after 0 "exported 75 packets" -- export vol --stream keep --from "$T0" --to 2026-12-25T07:00:09Z after.mp4
packets after.mp4 >after.txt
cmp -s before.txt after.txt && pass "keep exports as before" || fail "keep changed"
finish
