#!/usr/bin/env bash
# The reading commands (info, play, export, timeline, stats, verify) never change a byte of the
# store: every file of a preallocated and of an on-demand store is hashed before and after each of
# them, also on a store whose recorder was killed. stats reads DIR as every command does: relative
# paths, stream names, a window with one open end, the epoch; an empty window says so.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"

ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t 3 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac av.mp4

run_tool format 0 "formatted" -- format pre --size 1G
run_tool record-pre 0 "cam +75 records" -- record pre av.mp4 --stream cam --start "$T0"
mkdir od
run_tool record-od 0 "cam +75 records" -- record od av.mp4 --stream cam --on-demand --start "$T0"
# A recorder killed mid-way leaves its volume open for writing.
run_tool format-killed 0 "formatted" -- format killed --size 1G
"$CORVANE" record killed av.mp4 --stream cam --realtime --start "$T0" >killed.out 2>&1 &
recorder=$!
children+=("$recorder")
# Killed once the volume is open for writing (byte 36 of the block table's header is set while a
# stream writes); bounded wait.
open_for_writing() {
  /usr/bin/env python3 -c 'import glob, sys
files = glob.glob("killed/Database/*/Schema/Database.scm")
sys.exit(0 if files and open(files[0], "rb").read(37)[36:37] not in (b"", b"\0") else 1)'
}
for _ in $(seq 1 200); do open_for_writing && break; sleep 0.05; done
open_for_writing && pass "the recorder is writing" || fail "the recorder did not start writing"
kill -KILL "$recorder"
wait "$recorder" 2>/dev/null || true

# hashes DIR: every file's size and a hash of its bytes (holes of sparse block files are skipped
# rather than read: they hold zeros, and a 1 GiB volume would take seconds per look).
hashes() {
  /usr/bin/env python3 - "$1" <<'PY'
import hashlib, os, sys
for root, dirs, files in sorted(os.walk(sys.argv[1])):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(root, name)
        h = hashlib.sha256()
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            offset = 0
            while offset < size:
                try:
                    offset = os.lseek(f.fileno(), offset, os.SEEK_DATA)
                    end = os.lseek(f.fileno(), offset, os.SEEK_HOLE)
                except OSError:
                    break  # no data after offset
                f.seek(offset)
                h.update(offset.to_bytes(8, "little"))
                while offset < end:
                    chunk = f.read(min(1 << 20, end - offset))
                    if not chunk:
                        break
                    h.update(chunk)
                    offset += len(chunk)
        print(h.hexdigest(), size, path)
PY
}
W="--from 1970-01-01T00:00:00Z --to 2100-01-01T00:00:00Z"
#   command (STORE stands for the store's directory)
commands=(
  "info STORE"
  "info STORE --json"
  "play STORE --stream cam --from $T0"
  "play STORE --stream cam --from 2100-01-01T00:00:00Z --backward"
  "export STORE --stream cam $W out.mkv"
  "timeline STORE $W --svg t.svg"
  "stats STORE span"
  "stats STORE size --stream cam"
  "stats STORE calendar --from $T0"
  "stats STORE timeline --stream cam.audio --to 2026-12-25T07:00:02Z"
  "stats STORE events --mode 3"
  "stats STORE days --json"
  "verify STORE"
)
for store in pre od killed; do
  for c in "${commands[@]}"; do
    read -r -a argv <<<"${c//STORE/$store}"
    hashes "$store" >before.txt
    "$CORVANE" "${argv[@]}" >cmd.out 2>&1 || true
    hashes "$store" >after.txt
    if cmp -s before.txt after.txt; then pass "$store: ${argv[*]} changes nothing"
    else fail "$store: ${argv[*]} changed $(diff before.txt after.txt | grep -c '^>') file(s)"; sed 's/^/    /' cmd.out >&2; fi
  done
  [ -d "$store/Database" ] && pass "$store: the database is still there" || fail "$store: the database is gone"
done

# What the commands say of those stores.
#         name                 status  message                                                   arguments
cases=(
  "stats-relative           0  begin +2026-12-25T07:00:00.000Z                                  stats pre span --stream cam"
  "stats-names              0  stream cam.audio: [0-9]+ range                                   stats pre timeline --from $T0"
  "stats-open-end           0  calendar of 1 device.*07:00:01.000Z .. 2026-12-25T07:00:02.960Z  stats pre calendar --stream cam --from 2026-12-25T07:00:01Z"
  "stats-epoch              0  1 of [0-9]+ day                                                    stats pre calendar --stream cam $W"
  "stats-zone               0  2026-12-25T08:00:00.000\\+01:00                                  stats pre span --stream cam --zone cet"
  "stats-size-words         0  non-key frames and block headers                                 stats pre size"
  "stats-json               0  \"stream\":\"cam\"                                                 stats od timeline --stream cam --json"
  "stats-on-demand          0  begin                                                            stats od span"
  "stats-wrong-mode         1  holds no database of mode 3.*nothing was changed                 stats pre span --mode 3"
  "stats-unknown-stream     1  no stream named nosuch.*cam                                      stats pre span --stream nosuch"
  "stats-bad-kind           2  frobs: not a statistic                                           stats pre frobs"
  "stats-bad-zone           2  --zone mars: not a zone                                          stats pre span --zone mars"
  "stats-no-dir             1  nowhere: no such directory                                       stats nowhere span"
  "play-epoch               0  07:00:00.000Z +[0-9]+ +key                                       play pre --stream cam --from 1970-01-01T00:00:00Z --count 1"
  "export-epoch             0  exported 75 packets .* of cam,                                   export pre --stream cam $W epoch.mp4"
  "export-empty-window      1  nothing recorded for cam between 2026-12-25T09:00:00.000Z and    export pre --stream cam --from 2026-12-25T09:00:00Z --to 2026-12-25T10:00:00Z none.mp4"
  "play-empty-window        1  nothing recorded for cam between                                 play pre --stream cam --from 2026-12-25T09:00:00Z"
  "timeline-empty-window    1  nothing recorded for cam between                                 timeline pre --stream cam --from 2026-12-25T09:00:00Z --to 2026-12-25T10:00:00Z"
  "verify-killed            1  Database.scm: the volume was left open for writing              verify killed"
  "info-killed              0  UNCLEAN                                                          info killed"
  "verify-on-demand         1  holds an on-demand store.*nothing was changed                    verify od"
)
for c in "${cases[@]}"; do
  read -r name status rest <<<"$c"
  message="$(sed -E 's/ {2,}.*$//' <<<"$rest")"
  read -r -a argv <<<"$(sed -E 's/^.* {2,}//' <<<"$rest")"
  run_tool "$name" "$status" "$message" -- "${argv[@]}"
done
[ ! -e none.mp4 ] && pass "an empty window writes no file" || fail "an empty window left none.mp4"
hashes killed >before.txt
run_tool repair-killed 0 "file\(s\) repaired" -- repair killed
hashes killed >after.txt
cmp -s before.txt after.txt && fail "the hashes do not see what repair changed" || pass "the hashes see what repair changed"
run_tool verify-repaired 0 "0 fault\(s\) found" -- verify killed
finish
