#!/usr/bin/env bash
# Builds Corvane and runs its test suites on both platforms:
#   Linux    warnings as errors, AddressSanitizer + UndefinedBehaviorSanitizer, benchmarks built;
#            the exported entry points checked with nm; the threaded suites once more under
#            ThreadSanitizer (build/linux-tsan). The object-store suites (ctest label objectstore,
#            against a real S3 gateway on the loopback that ctest starts) run when the Ceph packages
#            are installed (scripts/install-deps.sh objectstore; .ci/run installs them), and the
#            summary says when they were skipped.
#   Windows  cross-built with mingw-w64 (warnings as errors), the DLL's export table checked, the
#            same suites run under wine.
# Installs what is missing first (scripts/install-deps.sh). Build folders: build/linux,
# build/windows, build/deps (pugixml sources for the Windows build).
#
#   bash scripts/test.sh [--linux-only | --windows-only] [-- extra ctest arguments]
# CORVANE_JOBS sets the build and test parallelism (default: the number of cores).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
jobs="${CORVANE_JOBS:-$(nproc)}"
run_linux=1
run_windows=1
ctest_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --linux-only) run_windows=0 ;;
    --windows-only) run_linux=0 ;;
    --) shift; ctest_extra=("$@"); break ;;
    *) echo "usage: $0 [--linux-only | --windows-only] [-- ctest arguments]" >&2; exit 2 ;;
  esac
  shift
done

step() { printf '\n==== %s\n' "$*"; }

# The object-store suites need a one-node Ceph cluster with its gateway (scripts/objectstore.sh).
objectstore_packages() { command -v radosgw >/dev/null && command -v ceph-osd >/dev/null && command -v ceph-mon >/dev/null; }
if objectstore_packages; then
  objectstore_note="run against a Ceph gateway on the loopback (label objectstore)"
else
  objectstore_note="SKIPPED: no Ceph gateway installed (scripts/install-deps.sh objectstore installs it)"
fi

# The entry points every client looks up, as they appear demangled.
entry_points=(
  'Drovik::Corvane::CreateDatabase('
  'Drovik::Corvane::GetDatabaseVersion('
  'Drovik::Corvane::GetDatabaseFileFormatVersion('
  'Drovik::ResultString('
)

# check_symbols WHAT FILE: every entry point is in the demangled symbol list FILE.
check_symbols() {
  local what="$1" list="$2" missing=0 e
  for e in "${entry_points[@]}"; do
    if grep -qF -- "$e" "$list"; then
      echo "  $what exports $(grep -F -- "$e" "$list" | head -n 1 | sed 's/^ *//')"
    else
      echo "  $what does NOT export ${e%(}" >&2
      missing=1
    fi
  done
  echo "  $what: $(wc -l <"$list") exported symbols"
  return "$missing"
}

# run_ctest NAME DIR [ctest arguments]: runs the suite and keeps ctest's closing line.
run_ctest() {
  local name="$1" dir="$2"
  shift 2
  local log="$build/$name-ctest.log" rc=0
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 300 \
    "$@" "${ctest_extra[@]}" 2>&1 | tee "$log" || rc=$?
  grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 >"$build/$name-summary" || true
  # ctest counts a skipped test as passed and lists it under "did not run".
  grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" >"$build/$name-skipped" || true
  return "$rc"
}

linux_half() {
  local dir="$build/linux"
  step "Linux: configure (warnings as errors, ASan + UBSan, benchmarks)"
  # -O1 -g as the sanitizers like it, and without NDEBUG: the library's assertions are checked.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=ON -DCORVANE_TESTS=ON -DCORVANE_TOOLS=ON
  step "Linux: build"
  local t0=$SECONDS
  cmake --build "$dir" -j "$jobs"
  echo "linux build: $((SECONDS - t0)) s" >"$build/linux-times"

  step "Linux: exported entry points (nm -DC --defined-only)"
  nm -DC --defined-only "$dir/libDrovik-Platform-Database.so" >"$build/linux-exports.txt"
  check_symbols libDrovik-Platform-Database.so "$build/linux-exports.txt"

  step "Linux: tests (object-store suites: $objectstore_note)"
  t0=$SECONDS
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  local rc=0
  run_ctest linux "$dir" || rc=$?
  echo "linux tests: $((SECONDS - t0)) s" >>"$build/linux-times"

  # The suites that run threads of the library (writer, flusher, read queries, statistics,
  # recovery, the base layer's threads), once more under ThreadSanitizer.
  local tsan="$build/linux-tsan"
  step "Linux: ThreadSanitizer build of the threaded suites"
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCORVANE_WERROR=ON -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF -DCORVANE_TESTS=ON -DCORVANE_TOOLS=OFF
  t0=$SECONDS
  cmake --build "$tsan" -j "$jobs" --target corvane_tests
  step "Linux: threaded suites under ThreadSanitizer"
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
    "$tsan/tests/corvane_tests" --gtest_brief=1 \
    --gtest_filter='BasesThread*:WriteQueryImplTest.*:RecordHandOverTest.*:WriterFaultTest.*:PlaybackTest.*:ReuseTest.*:ReadQueryTest.*:ReadRunPoolTest.*:TimelineManagerTest.*:StatisticsQueryTest.*:RecoveryImplTest.*:*ReaderAcrossClockChange*:TimeRetention*:FileEnvPerRoot*:BasesFileEnvScope*:TimelineBoundTest.*:*TimelineAfterKill*:BasesFileLock*' \
    || rc=$?
  echo "linux tsan: $((SECONDS - t0)) s" >>"$build/linux-times"

  step "Linux: install into a temporary prefix, the example against it (find_package, pkg-config)"
  t0=$SECONDS
  "$root/scripts/check-install.sh" linux "$build/install-linux" || rc=1
  echo "linux install check: $((SECONDS - t0)) s" >>"$build/linux-times"
  return "$rc"
}

windows_half() {
  local dir="$build/windows"
  step "Windows: pugixml sources (Debian source package)"
  "$root/scripts/fetch-pugixml.sh" "$build/deps"

  step "Windows: configure (mingw-w64, warnings as errors)"
  # -O2 (some warnings need the optimiser) without NDEBUG (assertions checked) and without debug
  # information (nobody debugs these binaries; it only slows the link).
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCORVANE_PUGIXML_SOURCE_DIR="$build/deps/pugixml" -DCORVANE_WINEPREFIX="$dir/wine-prefix" \
    -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=OFF -DCORVANE_BENCH=OFF -DCORVANE_TESTS=ON -DCORVANE_TOOLS=ON
  step "Windows: build"
  local t0=$SECONDS
  cmake --build "$dir" -j "$jobs"
  echo "windows build: $((SECONDS - t0)) s" >"$build/windows-times"

  step "Windows: the DLL, its import library and its export table (objdump -p)"
  local dll="$dir/bin/Drovik-Platform-Database.dll"
  test -f "$dll"
  test -f "$dir/Drovik-Platform-Database.lib"
  echo "  $(basename "$dll") with import library Drovik-Platform-Database.lib"
  x86_64-w64-mingw32-objdump -p "$dll" >"$build/windows-objdump.txt"
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$build/windows-objdump.txt" |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | x86_64-w64-mingw32-c++filt >"$build/windows-exports.txt"
  check_symbols "$(basename "$dll")" "$build/windows-exports.txt"
  # Everything but the system DLLs is linked in, so the programs run without mingw's runtime DLLs.
  local imports
  imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' "$build/windows-objdump.txt" | tr '\n' ' ')"
  echo "  imports: $imports"
  if grep -qiE 'DLL Name: (libstdc|libgcc|libwinpthread|zlib)' "$build/windows-objdump.txt"; then
    echo "  the DLL needs a mingw runtime DLL" >&2
    return 1
  fi

  step "Windows: tests under wine"
  t0=$SECONDS
  "$root/scripts/wine-session.sh" start "$dir/wine-prefix"
  local rc=0
  run_ctest windows "$dir" || rc=$?
  echo "windows tests: $((SECONDS - t0)) s" >>"$build/windows-times"

  step "Windows: the install tree (DLL, import library, headers), the example against it under wine"
  t0=$SECONDS
  "$root/scripts/check-install.sh" windows "$dir" || rc=1
  echo "windows install check: $((SECONDS - t0)) s" >>"$build/windows-times"
  "$root/scripts/wine-session.sh" stop "$dir/wine-prefix"
  return "$rc"
}

mkdir -p "$build"
rm -f "$build"/{linux,windows}-{summary,skipped,times}
t_all=$SECONDS
step "Dependencies"
"$root/scripts/install-deps.sh" test

linux_rc=0
windows_rc=0
t_linux=0
t_windows=0
set +e
if [ "$run_linux" -eq 1 ]; then
  t0=$SECONDS
  (set -e; linux_half)
  linux_rc=$?
  t_linux=$((SECONDS - t0))
fi
if [ "$run_windows" -eq 1 ]; then
  t0=$SECONDS
  (set -e; windows_half)
  windows_rc=$?
  t_windows=$((SECONDS - t0))
fi
set -e

# The closing lines: each half's ctest summary and times, then one total.
step "Summary"
passed=0
failed=0
skipped=0
report() {
  local name="$1" enabled="$2" rc="$3" secs="$4" summary="" skips=0
  [ "$enabled" -eq 1 ] || return 0
  [ -f "$build/$name-summary" ] && summary="$(cat "$build/$name-summary")"
  [ -s "$build/$name-skipped" ] && skips="$(cat "$build/$name-skipped")"
  printf '%-8s %4d s  %s%s%s\n' "$name:" "$secs" "${summary:-no test run}" \
    "$([ "$skips" -eq 0 ] || echo ", $skips skipped")" "$([ "$rc" -eq 0 ] || echo "  [FAILED, exit $rc]")"
  [ -f "$build/$name-times" ] && sed 's/^/           /' "$build/$name-times"
  if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1] - skips))
    skipped=$((skipped + skips))
  fi
}
report linux "$run_linux" "$linux_rc" "$t_linux"
[ "$run_linux" -eq 1 ] && echo "           object-store suites: $objectstore_note"
report windows "$run_windows" "$windows_rc" "$t_windows"
echo "all: $((SECONDS - t_all)) s"
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$linux_rc" -eq 0 ] && [ "$windows_rc" -eq 0 ]
