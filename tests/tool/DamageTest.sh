#!/usr/bin/env bash
# Damage in a block file: play, export and info name the gap (the stream, where it lies, the file
# and what is wrong) and exit 1; what is intact is played and exported. The damage is made by
# byte surgery on the data file of the stream's first block.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"

make_clip clip.mp4 6
END=2026-12-25T07:01:00Z
#        name          surgery (on the .bdt file F)
cases=(
  "flipped       flip 60000 64"
  "torn          cut 60000"
)
for c in "${cases[@]}"; do
  read -r name kind at length <<<"$c"
  run_tool "format-$name" 0 "formatted" -- format "$name" --size 1G
  run_tool "record-$name" 0 "cam +150 records" -- record "$name" clip.mp4 --stream cam --start "$T0"
  file="$(ls "$name"/Database/*/Data/0000/00000000.bdt)"
  if [ "$kind" = flip ]; then
    /usr/bin/env python3 - "$file" "$at" "$length" <<'PY'
import sys
path, at, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "r+b") as f:
    f.seek(at); b = f.read(n); f.seek(at); f.write(bytes(x ^ 0xFF for x in b))
PY
  else
    truncate -s "$at" "$file"
  fi
  gap="cam: a gap .*(between|after|before) 2026-12-25T07:00:0.*00000000.bdt is damaged"
  run_tool "play-$name" 1 "$gap" -- play "$name" --stream cam --from "$T0"
  run_tool "export-$name" 1 "a gap in $name.mkv .*00000000.bdt is damaged" -- \
    export "$name" --stream cam --from "$T0" --to "$END" "$name.mkv"
  grep -qE "exported [0-9]+ packets" "export-$name.out" && [ -s "$name.mkv" ] &&
    pass "$name: the intact records are exported ($(grep -oE 'exported [0-9]+' "export-$name.out"))" ||
    fail "$name: nothing exported"
  [ "$(grep -c "a gap" "export-$name.err")" = 1 ] && pass "$name: the damage is named once" ||
    fail "$name: the damage is named $(grep -c "a gap" "export-$name.err") times"
  run_tool "info-$name" 1 "$gap" -- info "$name"
done
finish
