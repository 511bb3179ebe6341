#!/usr/bin/env bash
# Real video in and out: H.264 files (one with audio) recorded with `corvane record`, exported with
# `corvane export` to every container, and compared packet by packet with the source; a range that
# starts in the middle of a group of pictures begins at the key frame before it.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"

make_clip clip.mp4 4
make_clip clip.ts 4
ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac av.mp4

run_tool format 0 "formatted" -- format vol --size 1G
run_tool record-mp4 0 "cam +100 records" -- record vol clip.mp4 --stream cam --start "$T0"
run_tool record-ts 0 "camts +100 records" -- record vol clip.ts --stream camts --start "$T0"
run_tool record-av 0 "av.audio" -- record vol av.mp4 --stream av --start "$T0"
run_tool record-two 0 "pair-b +100 records" -- record vol clip.mp4 clip.ts --stream pair-a --stream pair-b --start "$T0"

# Exports of the whole recording, compared packet by packet with the source ("source"), or where
# the container itself changes how H.264 is framed (Annex B in .ts, length-prefixed in .mp4/.mkv),
# with what `ffmpeg -c copy` makes of the source in the same container ("remux").
#   stream     source   stream of the source   output         compared with
cases=(
  "cam        clip.mp4  0:v:0                  cam.mp4        source"
  "cam        clip.mp4  0:v:0                  cam.mkv        source"
  "cam        clip.mp4  0:v:0                  cam.ts         remux"
  "camts      clip.ts   0:v:0                  camts.ts       source"
  "camts      clip.ts   0:v:0                  camts.mkv      remux"
  "av         av.mp4    0:v:0                  av.mp4         source"
  "av         av.mp4    0:a:0                  av.mkv         source"
  "av.audio   av.mp4    0:a:0                  av-audio.mkv   source"
  "pair-a     clip.mp4  0:v:0                  pair-a.mp4     source"
  "pair-b     clip.ts   0:v:0                  pair-b.ts      source"
)
for c in "${cases[@]}"; do
  read -r stream source map out reference <<<"$c"
  run_tool "export-$out" 0 "exported" -- export vol --stream "$stream" --from "$T0" --to 2026-12-25T07:00:10Z "$out"
  if [ "$reference" = remux ]; then
    ffmpeg -v error -y -i "$source" -map "$map" -c copy "ref-$out"
    packets "ref-$out" 0 >want.txt
  else
    packets "$source" "$map" >want.txt
  fi
  packets "$out" "$map" >got.txt
  if cmp -s want.txt got.txt; then pass "$out: $(wc -l <got.txt) packets identical to $source"
  else fail "$out: packets differ from $source ($(wc -l <want.txt) recorded, $(wc -l <got.txt) exported)"; fi
  if [ -n "$(ffmpeg -v error -i "$out" -f null - 2>&1)" ]; then fail "$out does not decode cleanly"; fi
done

# A range from 1.5 s to 2.5 s starts at the key frame at 1.0 s (frame 25) and ends with the last
# record at or before 2.5 s: frames 25..62 of the source in decoding order, with the key frame at 2.0 s.
run_tool export-mid 0 "exported 38 packets \(2 key frames\)" -- \
  export vol --stream cam --from 2026-12-25T07:00:01.500Z --to 2026-12-25T07:00:02.500Z mid.mp4
packets clip.mp4 | sed -n '26,63p' >want.txt
packets mid.mp4 >got.txt
if cmp -s want.txt got.txt; then pass "mid-GOP range: source packets 25..62"; else fail "mid-GOP range differs"; fi
frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 mid.mp4)"
[ "$frames" = 38 ] && pass "mid-GOP export decodes to 38 frames" || fail "mid-GOP export decodes to $frames frames"

# The timestamps follow the stored times: 40 ms apart, the first key frame at 0 in a .ts export
# of a range (presentation times as the source's, shifted to the range's start).
run_tool export-mid-ts 0 "exported" -- \
  export vol --stream camts --from 2026-12-25T07:00:01.500Z --to 2026-12-25T07:00:02.500Z mid.ts
ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 mid.ts | cut -d, -f1 | grep -v "^$" >dts.txt
if awk 'NR > 1 && $1 - prev != 3600 { bad = 1 } { prev = $1 } END { exit bad }' dts.txt; then
  pass "mid.ts: decoding times 40 ms apart"
else
  fail "mid.ts: decoding times not 40 ms apart: $(head -5 dts.txt | tr '\n' ' ')"
fi

# play shows the same records: the key frame at 1.0 s first, with its codec parameters entry.
run_tool play 0 "07:00:01.000Z +[0-9]+ +key 1:2" -- play vol --stream cam --from 2026-12-25T07:00:01.500Z --count 3
# A camera's video and audio go into one file; --video-only leaves the audio out.
#          name            streams   arguments
streams=(
  "both             2    export vol --stream av --from $T0 --to 2026-12-25T07:00:10Z both.mkv"
  "video-only       1    export vol --stream av --from $T0 --to 2026-12-25T07:00:10Z --video-only video.mkv"
  "audio-alone      1    export vol --stream av.audio --from $T0 --to 2026-12-25T07:00:10Z audio.mkv"
)
for c in "${streams[@]}"; do
  read -r name want rest <<<"$c"
  read -r -a argv <<<"$rest"
  run_tool "$name" 0 "exported" -- "${argv[@]}"
  got="$(ffprobe -v error -show_entries stream=index -of csv=p=0 "${argv[-1]}" | wc -l)"
  [ "$got" = "$want" ] && pass "$name: $got stream(s) in ${argv[-1]}" || fail "$name: $got stream(s), expected $want"
done

# Audio records carry the codec parameters at most once a second (and at the first), not with
# every packet: a 4 s clip has at most 5 such records among its 189.
with_codec="$("$CORVANE" play vol --stream av.audio --from "$T0" | grep -c ' 1:2 ' || true)"
[ "$with_codec" -ge 1 ] && [ "$with_codec" -le 5 ] && pass "audio: $with_codec records with codec parameters" ||
  fail "audio: $with_codec records with codec parameters"

# A codec the container cannot carry is refused with a container that can; nothing is written.
ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25" -t 2 -c:v mjpeg mjpeg.avi
run_tool record-mjpeg 0 "mj +50 records" -- record vol mjpeg.avi --stream mj --start 2026-12-25T08:00:00Z
run_tool mjpeg-ts 1 "mj.ts: a .ts file cannot carry mjpeg \(mj\); a .mkv file can" -- \
  export vol --stream mj --from 2026-12-25T08:00:00Z --to 2026-12-25T08:00:05Z mj.ts
[ ! -e mj.ts ] && pass "a refused container leaves no file" || fail "mj.ts was written"
run_tool mjpeg-mkv 0 "exported 50 packets" -- export vol --stream mj --from 2026-12-25T08:00:00Z --to 2026-12-25T08:00:05Z mj.mkv
[ -z "$(ffmpeg -v error -i mj.mkv -f null - 2>&1)" ] && pass "mj.mkv decodes" || fail "mj.mkv does not decode"

# The summary counts what was stored: the same clip again over the recorded range is not stored
# (its times do not advance), and record says so and exits 1.
run_tool record-overlap 1 "cam: 100 of 100 records given were not stored: .*already recorded" -- \
  record vol clip.mp4 --stream cam --start "$T0"
grep -qE "^cam +0 records" record-overlap.out && pass "the summary says 0 records of cam stored" ||
  fail "the summary of the overlap: $(cat record-overlap.out)"
run_tool record-after 0 "cam +100 records" -- record vol clip.mp4 --stream cam --start 2026-12-25T07:01:00Z

# Back-pressure is no error: an unpaced 6-minute file fills the writer's queues (100037, offered
# again). The summary is the truth: what it counts is what the store holds; packets the writer
# did not take (a stream's full queue restarts it at the next key frame) are named, with status 1.
ffmpeg -v error -y -f lavfi -i "testsrc=size=160x120:rate=25" -t 360 -c:v libx264 -preset ultrafast -g 25 long.mp4
run_tool format-unpaced 0 "formatted" -- format unpaced --size 1G
rc=0
"$CORVANE" record unpaced long.mp4 --stream long --start "$T0" >unpaced.out 2>unpaced.err || rc=$?
said="$(awk '$1 == "long" { print $2 }' unpaced.out)"
stored="$(records_of unpaced long)"
[ -n "$said" ] && [ "$said" = "$stored" ] && pass "unpaced: the summary's $said records are stored" ||
  fail "unpaced: the summary says $said, the store holds $stored"
if [ "$stored" = 9000 ]; then
  [ "$rc" = 0 ] && ! grep -qiE "queue|error|100037" unpaced.err && pass "unpaced: all stored, back-pressure is no error" ||
    fail "unpaced: all stored, but status $rc: $(cat unpaced.err)"
else
  lost=$((9000 - stored))
  [ "$rc" = 1 ] && grep -q "long: $lost packets were not taken: the writer's queue of the stream was full" unpaced.err &&
    pass "unpaced: the $lost packets the writer did not take are named" ||
    fail "unpaced: $lost packets lost, status $rc: $(cat unpaced.err)"
fi

# A store that cannot take records: every block of vol is the newest of one of its seven streams,
# none is free for another. The long file fills the stream's queue, which stays full: record ends
# after 10 s naming the cause.
run_tool record-full 1 "full: [0-9]+ of [0-9]+ records given were not stored: no block was left for it" -- \
  record vol long.mp4 --stream full --start 2026-12-26T07:00:00Z
grep -q "the store took no record for 10 s" record-full.err && pass "record-full: the queue that stayed full is named" ||
  fail "record-full: $(cat record-full.err)"

# Eight cameras into a volume of seven blocks: one is left without a block, and record says so.
run_tool format-seven 0 "formatted" -- format seven --size 1G
names=()
for i in 1 2 3 4 5 6 7 8; do names+=(--stream "c$i"); done
run_tool record-eight 1 "c[1-8]: 100 of 100 records given were not stored: no block was left for it" -- \
  record seven clip.mp4 clip.mp4 clip.mp4 clip.mp4 clip.mp4 clip.mp4 clip.mp4 clip.mp4 "${names[@]}" --start "$T0"
[ "$(grep -cE '^c[1-8] +100 records' record-eight.out)" = 7 ] && pass "seven cameras stored 100 records each" ||
  fail "the summary of eight cameras: $(cat record-eight.out)"
finish
