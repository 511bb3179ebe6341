#!/usr/bin/env bash
# A real S3-compatible object store on the loopback for the archive tier's tests and benchmarks: a
# one-node Ceph cluster (one monitor, one in-memory OSD) with its RADOS Gateway, everything (config,
# keys, data, logs, PIDs) under one directory, started and stopped by PID.
#
#   scripts/objectstore.sh start DIR          makes the cluster in DIR (empty or absent) and starts it;
#                                             answers once a signed S3 request answers 200
#   scripts/objectstore.sh stop DIR           stops the gateway, the OSD and the monitor (by PID, bounded)
#                                             and removes DIR
#   scripts/objectstore.sh env DIR            prints the settings below as shell assignments
#   scripts/objectstore.sh stop-gateway DIR   stops only the gateway (an outage of the store)
#   scripts/objectstore.sh start-gateway DIR  starts it again on the same port; answers once it serves
#   scripts/objectstore.sh status DIR         exit 0 when every daemon of DIR runs
#
# What a running DIR holds for its users:
#   DIR/endpoint   one line, "http://127.0.0.1:PORT" (no bucket: each test makes its own)
#   DIR/keys       two lines, the test user's access key and its secret (mode 0600, the form
#                  `corvane --archive-keys` reads); generated per start, never printed
#   DIR/env        CORVANE_OBJECTSTORE_ENDPOINT=..., CORVANE_OBJECTSTORE_KEYS=..., CORVANE_OBJECTSTORE_REGION=...
#   DIR/log/       the daemons' logs
#
# How tests get a running gateway: ctest starts one per build folder as the fixture `objectstore`
# (tests ObjectStore.Start / ObjectStore.Stop in tests/CMakeLists.txt, DIR = BUILD/objectstore).
# A test that needs it carries the label `objectstore` and `FIXTURES_REQUIRED objectstore`, and is
# given CORVANE_OBJECTSTORE_DIR=DIR in its environment:
#   - GoogleTest suites in tests/objectstore/*.cpp (the program corvane_objectstore_tests) get all of
#     that; tests/objectstore/ObjectStoreEnv.h reads DIR into an ArchiveTarget and skips the test with
#     a clear message when no gateway is there.
#   - the tool's shell tests named tests/tool/*ArchiveTest.sh get it too: read "$CORVANE_OBJECTSTORE_DIR/endpoint"
#     and pass --archive-keys "$CORVANE_OBJECTSTORE_DIR/keys"; exit 77 (skipped) when it is unset.
# Buckets are the tests' own: give each test a bucket name of its own, so tests can run at once.
# When the Ceph packages are missing (scripts/install-deps.sh objectstore installs them) the
# fixture is not made and these tests skip; scripts/test.sh says so.
#
# Settings (environment): CORVANE_OBJECTSTORE_BYTES, the OSD's memory store size (default 4 GiB,
# taken as it fills); CORVANE_OBJECTSTORE_TIMEOUT, seconds to wait for each daemon (default 60).
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|env|stop-gateway|start-gateway|status DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd="$1"
dir="$2"
case "$dir" in /*) ;; *) dir="$(pwd)/$dir" ;; esac
conf="$dir/ceph.conf"
timeout_s="${CORVANE_OBJECTSTORE_TIMEOUT:-60}"
region="us-east-1"
rgw_name="client.rgw.gw"

say() { echo "objectstore: $*" >&2; }
fail() {
  say "$*"
  for log in "$dir"/log/*.log; do
    [ -f "$log" ] || continue
    echo "---- last lines of $log" >&2
    tail -n 15 "$log" >&2 || true
  done
  exit 1
}

# A free loopback TCP port (the kernel's pick for a port-0 bind).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

pid_alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { cat "$dir/run/$1.pid" 2>/dev/null || true; }

# start_daemon NAME COMMAND...: runs a daemon in the foreground mode of Ceph, in the background of
# this shell, output into DIR/log/NAME.out, its PID into DIR/run/NAME.pid.
start_daemon() {
  local name="$1"
  shift
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/run/$name.pid"
}

# stop_daemon NAME: TERM, up to 3 s for the process to end, then KILL (and up to 5 s more). The
# gateway's orderly shutdown sometimes takes over 10 s, and nothing of the cluster needs to
# survive a stop: a restarted gateway finds its state in the OSD, which keeps running.
stop_daemon() {
  local name="$1" pid i
  pid="$(pid_of "$name")"
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 30; i++)); do
      pid_alive "$pid" || break
      sleep 0.1
    done
    if pid_alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        pid_alive "$pid" || break
        sleep 0.1
      done
      pid_alive "$pid" && say "$name (pid $pid) did not end after KILL"
    fi
  fi
  rm -f "$dir/run/$name.pid"
}

# ceph_cmd ARGS...: the ceph / radosgw-admin commands, bounded (radosgw-admin waits forever for
# pools that cannot become active).
ceph_cmd() { timeout "$timeout_s" "$@" -c "$conf"; }

# s3_ready: a signed ListBuckets answers 200. The keys go to curl through its config on stdin, so
# they never appear in a process list.
s3_ready() {
  local endpoint access secret code
  endpoint="$(cat "$dir/endpoint")"
  { read -r access; read -r secret; } <"$dir/keys"
  code="$(printf 'user = "%s:%s"\n' "$access" "$secret" |
    curl -s -o /dev/null -w '%{http_code}' --max-time 5 -K - \
      --aws-sigv4 "aws:amz:$region:s3" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$endpoint/" 2>/dev/null)" || true
  [ "$code" = "200" ]
}

wait_gateway() {
  local deadline=$((SECONDS + timeout_s)) pid
  pid="$(pid_of radosgw)"
  until s3_ready; do
    pid_alive "$pid" || fail "the gateway (pid $pid) ended before it served a signed request"
    [ $SECONDS -lt $deadline ] || fail "the gateway did not answer a signed S3 request with 200 within $timeout_s s"
    sleep 0.2
  done
}

start_gateway() {
  start_daemon radosgw radosgw -c "$conf" -n "$rgw_name" -f
  wait_gateway
}

write_conf() {
  local fsid="$1" mon_port="$2" rgw_port="$3" bytes="${CORVANE_OBJECTSTORE_BYTES:-4294967296}"
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
ms bind msgr1 = false
ms bind msgr2 = true
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
# One OSD: every pool keeps one copy, placement ignores hosts, few placement groups, no manager.
osd pool default size = 1
osd pool default min size = 1
osd crush chooseleaf type = 0
osd pool default pg autoscale mode = off
osd pool default pg num = 8
osd pool default pgp num = 8
mon warn on pool no redundancy = false
mon allow pool delete = true
# The 1 s default makes every map change (and the start) take seconds.
paxos propose interval = 0.1
osd objectstore = memstore
memstore device bytes = $bytes
osd data = $dir/osd
# The machine's disk is not this cluster's concern.
mon data avail warn = 1
mon data avail crit = 0

[mon.a]
mon data = $dir/mon

[client.admin]
keyring = $dir/admin.keyring

[osd.0]
keyring = $dir/osd/keyring

[$rgw_name]
keyring = $dir/rgw.keyring
rgw data = $dir/rgw
# Without tcp_nodelay small answers (ranged GETs) wait for the delayed ACK.
rgw frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
# Virtual-host requests: BUCKET.localhost:PORT (curl resolves *.localhost to the loopback).
rgw dns name = localhost
# Deleted objects go soon (the memory store holds them until the collector runs).
rgw gc obj min wait = 30
rgw gc processor period = 30
rgw enable usage log = false
EOF
}

# make_user UID FILE [ARGS...]: a gateway user with generated keys, written to DIR/FILE (mode 0600).
# The keys reach radosgw-admin on its command line: it runs on the loopback, with keys made for
# this run only.
make_user() {
  local uid="$1" file="$2" access secret
  shift 2
  access="CVN$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')"
  secret="$(head -c 30 /dev/urandom | base64 | tr -d '\n')"
  (umask 077 && printf '%s\n%s\n' "$access" "$secret" >"$dir/$file")
  ceph_cmd radosgw-admin -n client.admin user create --uid="$uid" --display-name="Corvane tests $uid" \
    --access-key="$access" --secret-key="$secret" "$@" >>"$dir/log/mkfs.out" 2>&1 ||
    fail "radosgw-admin user create $uid failed or took more than $timeout_s s"
}

do_start() {
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    if [ -f "$dir/run/radosgw.pid" ] && do_status; then
      say "already running in $dir"
      return 0
    fi
    # Only a folder this script made is taken over: one left by a run that was not stopped.
    if [ ! -f "$dir/ceph.conf" ] || [ ! -d "$dir/run" ]; then
      say "$dir is not empty and holds no object store of this script: give an empty or new folder"
      exit 1
    fi
    do_stop_daemons
    rm -rf "$dir"
  fi
  for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool curl python3 setsid timeout; do
    command -v "$tool" >/dev/null 2>&1 ||
      { say "$tool is missing (scripts/install-deps.sh objectstore installs the packages)"; exit 1; }
  done
  mkdir -p "$dir"/{run,log,mon,osd,rgw}
  # A start that fails stops what it started.
  trap 'do_stop_daemons' ERR
  trap 'do_stop_daemons' EXIT
  chmod 700 "$dir"
  local fsid mon_port rgw_port t0=$SECONDS
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  mon_port="$(free_port)"
  rgw_port="$(free_port)"
  while [ "$rgw_port" = "$mon_port" ]; do rgw_port="$(free_port)"; done
  write_conf "$fsid" "$mon_port" "$rgw_port"

  # Keys: the monitor's, the administrator's (imported into the monitor's keyring).
  ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring "$dir/admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool "$dir/mon.keyring" --import-keyring "$dir/admin.keyring" >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >/dev/null

  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/mon.keyring" >>"$dir/log/mkfs.out" 2>&1 ||
    fail "ceph-mon --mkfs failed"
  start_daemon ceph-mon ceph-mon -c "$conf" -i a -f
  ceph_cmd ceph status >/dev/null 2>&1 || fail "the monitor did not answer within $timeout_s s"

  # The OSD: registered with its own secret, its store made, started.
  local osd_uuid osd_secret osd_id
  osd_uuid="$(cat /proc/sys/kernel/random/uuid)"
  osd_secret="$(ceph-authtool --gen-print-key)"
  osd_id="$(printf '{"cephx_secret": "%s"}' "$osd_secret" | ceph_cmd ceph osd new "$osd_uuid" -i - 2>>"$dir/log/mkfs.out")" ||
    fail "ceph osd new failed"
  [ "$osd_id" = "0" ] || fail "ceph osd new answered id '$osd_id', expected 0"
  ceph-authtool --create-keyring "$dir/osd/keyring" --name osd.0 --add-key "$osd_secret" >/dev/null
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/mkfs.out" 2>&1 || fail "ceph-osd --mkfs failed"
  start_daemon ceph-osd ceph-osd -c "$conf" -i 0 -f

  # The gateway's key and the test user (radosgw-admin makes the gateway's pools on the way).
  ceph_cmd ceph auth get-or-create "$rgw_name" mon 'allow rw' osd 'allow rwx' -o "$dir/rgw.keyring" \
    >>"$dir/log/mkfs.out" 2>&1 || fail "the gateway's key was not made"
  # The test user; a second one without rights on the first one's buckets (refusals with good
  # keys); a third that may not create buckets.
  make_user corvane-test keys
  make_user corvane-other keys-other
  make_user corvane-nobuckets keys-nobuckets --max-buckets=-1

  echo "http://127.0.0.1:$rgw_port" >"$dir/endpoint"
  {
    echo "CORVANE_OBJECTSTORE_ENDPOINT=http://127.0.0.1:$rgw_port"
    echo "CORVANE_OBJECTSTORE_KEYS=$dir/keys"
    echo "CORVANE_OBJECTSTORE_REGION=$region"
  } >"$dir/env"
  start_gateway
  trap - ERR EXIT
  say "running in $dir: $(cat "$dir/endpoint") (started in $((SECONDS - t0)) s)"
}

# All three at once: the cluster's state is thrown away with DIR.
do_stop_daemons() {
  stop_daemon radosgw &
  stop_daemon ceph-osd &
  stop_daemon ceph-mon &
  wait
}

do_stop() {
  [ -d "$dir" ] || return 0
  do_stop_daemons
  # Only a folder this script made is removed.
  if [ -f "$dir/ceph.conf" ] && [ -d "$dir/run" ]; then
    rm -rf "$dir"
  fi
}

do_status() {
  local name rc=0
  for name in ceph-mon ceph-osd radosgw; do
    pid_alive "$(pid_of "$name")" || rc=1
  done
  return "$rc"
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  env)
    [ -f "$dir/env" ] || { say "no object store in $dir"; exit 1; }
    cat "$dir/env"
    ;;
  stop-gateway)
    [ -f "$dir/endpoint" ] || { say "no object store in $dir"; exit 1; }
    stop_daemon radosgw
    ;;
  start-gateway)
    [ -f "$dir/endpoint" ] || { say "no object store in $dir"; exit 1; }
    if pid_alive "$(pid_of radosgw)"; then
      wait_gateway
    else
      start_gateway
    fi
    ;;
  status) do_status ;;
  *) usage ;;
esac
