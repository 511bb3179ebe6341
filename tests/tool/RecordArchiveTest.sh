#!/usr/bin/env bash
# `--archive URL --archive-keys FILE` on record and `corvane archive status`, against the real
# gateway ctest starts (CORVANE_OBJECTSTORE_DIR): URLs and keys files the tool refuses, keys the
# store refuses (a clear error before recording), a store nobody answers for (recording goes on),
# and the status of what was recorded.
source "$(dirname "$0")/../support/tool-lib.sh" "$1"
if [ -z "${CORVANE_OBJECTSTORE_DIR:-}" ] || [ ! -s "$CORVANE_OBJECTSTORE_DIR/endpoint" ]; then
  echo "skipped: no object-store gateway (CORVANE_OBJECTSTORE_DIR)"
  exit 77
fi
endpoint="$(cat "$CORVANE_OBJECTSTORE_DIR/endpoint")"
keys="$CORVANE_OBJECTSTORE_DIR/keys"
bucket="cvn-tool-$$-$RANDOM"

make_clip clip.mp4 2
run_tool format 0 "formatted" -- format vol --size 1G

# What the tool refuses before it opens anything (exit status 2).
cp "$keys" open-keys && chmod 644 open-keys
printf 'only-one-line\n' >short-keys && chmod 600 short-keys
#   name            pattern                                   arguments
cases=(
  "keys-readable  |group or by others            |--archive $endpoint/$bucket --archive-keys open-keys"
  "keys-short     |exactly two lines             |--archive $endpoint/$bucket --archive-keys short-keys"
  "keys-missing   |no such file                  |--archive $endpoint/$bucket --archive-keys nowhere"
  "keys-alone     |needs --archive               |--archive-keys $keys"
  "url-scheme     |not http\\[s\\]://             |--archive ftp://127.0.0.1:21/$bucket --archive-keys $keys"
  "url-no-port    |needs HOST:PORT               |--archive http://127.0.0.1/$bucket --archive-keys $keys"
  "url-no-bucket  |not a bucket name             |--archive $endpoint/ --archive-keys $keys"
  "url-bad-bucket |not a bucket name             |--archive $endpoint/Bad_Bucket --archive-keys $keys"
  "url-path       |not a bucket name             |--archive $endpoint/$bucket/below --archive-keys $keys"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name pattern args <<<"$c"
  name="$(echo $name)"; pattern="$(echo $pattern)"
  # shellcheck disable=SC2086
  run_tool "$name" 2 "$pattern" -- record vol clip.mp4 --stream cam --start "$T0" $args
done
if grep -q "$(sed -n 2p "$keys")" ./*.out ./*.err 2>/dev/null; then fail "a secret key was printed"; else pass "no secret printed"; fi

# Keys the store refuses: a clear error, nothing recorded.
{ sed -n 1p "$keys"; echo "not-the-secret"; } >wrong-keys && chmod 600 wrong-keys
run_tool wrong-keys 1 "refuses the keys" -- record vol clip.mp4 --stream cam --start "$T0" \
  --archive "$endpoint/$bucket" --archive-keys wrong-keys
[ "$(records_of vol cam)" = 0 ] && pass "nothing recorded with refused keys" || fail "recorded with refused keys"

# Nobody answers: recording goes on, archiving would catch up later.
run_tool unreachable 0 "does not answer.*recording goes on" -- record vol clip.mp4 --stream away --start "$T0" \
  --archive "http://127.0.0.1:1/$bucket" --archive-keys "$keys"
[ "$(records_of vol away)" -gt 0 ] && pass "recorded while the store was away" || fail "nothing recorded while the store was away"

# The real store: the bucket is made, the recording archived as its blocks fill (a clip this short
# keeps its one block open), and the status names the streams.
run_tool record 0 "cam +50 records" -- record vol clip.mp4 --stream cam --start "$T0" \
  --archive "$endpoint/$bucket" --archive-keys "$keys"
run_tool status 0 "^cam .* 0 +[0-9]+ +0 +0 +0 .*-" -- archive status vol --archive "$endpoint/$bucket" --archive-keys "$keys"
run_tool status-json 0 '"stream":"cam","archivedBlocks":0' -- archive status vol --json --archive "$endpoint/$bucket" --archive-keys "$keys"
run_tool status-no-archive 2 "needs --archive" -- archive status vol
run_tool status-no-bucket 1 "does not exist" -- archive status vol --archive "$endpoint/cvn-missing-$$-$RANDOM" \
  --archive-keys "$keys"
finish
