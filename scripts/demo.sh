#!/usr/bin/env bash
# The Corvane demonstration: builds the library and the tool (Release, in build/demo), installs
# the Debian packages it needs first when any is missing (scripts/install-deps.sh demo), then
#   1. makes a real H.264 clip (10 s, 25 fps, a key frame every second) with ffmpeg's test source,
#   2. formats a volume and records synthetic cameras into it (corvane demo, checked byte for byte),
#   3. records the clip together with two synthetic ffmpeg streams (one with audio), all at once,
#   4. exports 2 s to 7 s of the clip to MP4 and checks with ffprobe that it decodes to the
#      expected 126 frames (from the key frame at 2 s through the frame at 7 s),
#   5. prints the stored streams and writes the timeline as an SVG picture.
# Everything stays in build/demo/run (removed and made again by each run).
#
#   bash scripts/demo.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build/demo"
run="$dir/run"

"$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_TESTS=OFF -DCORVANE_TOOLS=ON -DCORVANE_BENCH=OFF -DCORVANE_VIDEO=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target corvane
corvane="$dir/tools/corvane/corvane"

rm -rf "$run"
mkdir -p "$run"
cd "$run"
export CORVANE_SPARSE_FILES=1   # the demo's volume takes only the disk space it fills

step() { printf '\n==== %s\n' "$*"; }

step "1. a real H.264 clip and two synthetic sources (ffmpeg)"
ffmpeg -v error -y -f lavfi -i "testsrc=size=1280x720:rate=25" -t 10 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p clip.mp4
ffmpeg -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 10 -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac lobby.mp4
ffmpeg -v error -y -f lavfi -i "smptebars=size=640x360:rate=25" -t 10 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p gate.ts
ls -l clip.mp4 lobby.mp4 gate.ts

step "2. a volume, and synthetic cameras recorded and played back"
"$corvane" format volume --size 2G
start="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
"$corvane" demo --dir "$run/volume" --seconds 3 --streams 4

step "3. the clip recorded together with the synthetic sources (timed from when the cameras began)"
"$corvane" record volume clip.mp4 lobby.mp4 gate.ts --stream clip --stream lobby --stream gate --start "$start"
from="$(date -u -d "$start + 2 seconds" +%Y-%m-%dT%H:%M:%SZ)"
to="$(date -u -d "$start + 7 seconds" +%Y-%m-%dT%H:%M:%SZ)"

step "4. 2 s to 7 s of the clip exported to MP4, checked with ffprobe"
"$corvane" export volume --stream clip --from "$from" --to "$to" clip-2s-7s.mp4
frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 clip-2s-7s.mp4)"
if [ "$frames" != 126 ]; then
  echo "demo: clip-2s-7s.mp4 decodes to $frames frames, expected 126" >&2
  exit 1
fi
echo "clip-2s-7s.mp4 decodes to $frames frames, as expected"

step "5. what is stored, and the timeline"
"$corvane" info volume
"$corvane" timeline volume --from "$(date -u -d "$start - 5 seconds" +%Y-%m-%dT%H:%M:%SZ)" \
  --to "$(date -u -d "$start + 15 seconds" +%Y-%m-%dT%H:%M:%SZ)" --svg "$run/timeline.svg"
echo
echo "demo: the exported range is $run/clip-2s-7s.mp4"
echo "demo: the SVG timeline was written to $run/timeline.svg"
