# Helpers of the tests of `corvane serve` (sourced after tool-lib.sh).

# start_serve NAME ARGS...: starts `corvane serve ARGS...` in the background and waits (bounded)
# for its "listening on" line; sets SERVE_URL and SERVE_PID. Output in NAME.out / NAME.err.
start_serve() {
  local name="$1"
  shift
  "$CORVANE" serve "$@" >"$name.out" 2>"$name.err" &
  SERVE_PID=$!
  children+=("$SERVE_PID")
  if ! timeout 20 bash -c "until grep -q '^listening on ' '$name.out'; do kill -0 $SERVE_PID 2>/dev/null || exit 1; sleep 0.05; done"; then
    echo "FAIL: corvane serve $* did not start" >&2
    sed 's/^/    /' "$name.out" "$name.err" >&2
    exit 1
  fi
  SERVE_URL="$(sed -n 's/^listening on //p' "$name.out")"
}

# stop_serve NAME: SIGTERM, and the server must end by itself with status 0 (bounded).
stop_serve() {
  local name="$1" rc=0
  kill -TERM "$SERVE_PID"
  timeout 20 tail --pid="$SERVE_PID" -f /dev/null || { fail "$name: the server did not stop on SIGTERM"; kill -KILL "$SERVE_PID"; }
  wait "$SERVE_PID" || rc=$?
  if [ "$rc" -eq 0 ]; then pass "$name: stops on SIGTERM with status 0"; else fail "$name: stopped with status $rc"; sed 's/^/    /' "$name.err" | tail -20 >&2; fi
}

# frames FILE: the video frames ffprobe decodes from FILE.
frames() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" | head -n 1
}
