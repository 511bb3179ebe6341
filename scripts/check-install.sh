#!/usr/bin/env bash
# Installs Corvane into a temporary prefix and builds the example programs (examples/embed and
# examples/queries) against the installed package only, never against a build tree.
#
#   bash scripts/check-install.sh linux BUILD_DIR
#       configures and builds a plain Release library in BUILD_DIR (no sanitizers, no tests),
#       installs it, checks the tree (headers, library with its SONAME, CMake package with its
#       version file, corvane.pc), then builds and runs each example twice: with find_package and
#       with pkg-config. Also checks that docs/api.md holds each example exactly.
#   bash scripts/check-install.sh windows BUILD_DIR
#       installs the mingw-w64 build in BUILD_DIR, checks that the tree holds the DLL, its import
#       library, the headers and the CMake package, builds each example against it with
#       find_package and runs it under wine.
#
# The examples run with the drive scan pointed at an empty folder (CORVANE_DRIVE_ROOTS) and
# records into its own temporary folder. Everything temporary is removed at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
platform="${1:-}"
dir="${2:-}"
if [ -z "$platform" ] || [ -z "$dir" ]; then
  echo "usage: $0 linux|windows BUILD_DIR" >&2
  exit 2
fi
jobs="${CORVANE_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
mkdir -p "$work/no-drives"

fail() {
  echo "  $*" >&2
  exit 1
}
need() {
  local path
  for path in "$@"; do
    [ -e "$prefix/$path" ] || fail "the install tree has no $path"
    echo "  installed $path"
  done
}

headers=(
  include/corvane/Platform/Database/Client.h
  include/corvane/Platform/Database/Database.h
  include/corvane/Platform/Database/Interfaces.h
  include/corvane/Platform/Database/Records.h
  include/corvane/Platform/Database/ResultCodes.h
  include/corvane/Platform/Database/Statistics.h
  include/corvane/Platform/Bases/Export.h
  include/corvane/Platform/Bases/Guid.h
  include/corvane/Platform/Bases/ResultString.h
  include/corvane/Platform/Bases/SerialBuffer.h
  include/corvane/Platform/Bases/Time.h
)

# The example programs: folder below examples/, program name.
examples=("embed corvane_embed" "queries corvane_queries")

# The programs in docs/api.md are the examples, byte for byte.
check_docs() {
  local doc="$root/docs/api.md" e name file
  for e in "${examples[@]}"; do
    read -r name _ <<<"$e"
    file="examples/$name/$name.cpp"
    awk -v begin="<!-- begin $file -->" -v end="<!-- end $file -->" \
      '$0 == begin {on = 1; getline; next} $0 == end {on = 0} on' "$doc" | sed '$d' >"$work/doc-$name.cpp"
    if ! diff -u "$root/$file" "$work/doc-$name.cpp" >"$work/doc-$name.diff"; then
      cat "$work/doc-$name.diff" >&2
      fail "docs/api.md does not hold $file as it is"
    fi
    echo "  docs/api.md holds $file as it is"
  done
}

# The compatibility the version file promises: the same major version, not older.
check_versions() {
  local cmake_args=("$@")
  mkdir -p "$work/version"
  cat >"$work/version/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(CorvaneVersionCheck LANGUAGES CXX)
find_package(Corvane 1.0 REQUIRED)
# A refused request forgets Corvane_DIR: the later requests look in the folder found first.
set(here PATHS "${Corvane_DIR}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_package(Corvane 1.0 EXACT QUIET ${here})
if(NOT Corvane_FOUND)
  message(FATAL_ERROR "Corvane ${Corvane_VERSION} is not 1.0")
endif()
# Same major version and not newer: 1.1 (newer), 2.0 and 0.9 (other major versions) are refused.
foreach(v 1.1 2.0 0.9)
  find_package(Corvane ${v} QUIET ${here})
  if(Corvane_FOUND)
    message(FATAL_ERROR "Corvane ${Corvane_VERSION} claims to be compatible with ${v}")
  endif()
endforeach()
find_package(Corvane 1 REQUIRED ${here})
if(NOT TARGET Corvane::Database)
  message(FATAL_ERROR "no target Corvane::Database")
endif()
EOF
  cmake -S "$work/version" -B "$work/version/build" "${cmake_args[@]}" >"$work/version.log" 2>&1 ||
    { cat "$work/version.log" >&2; fail "find_package(Corvane <version>) does not check compatibility"; }
  echo "  find_package(Corvane 1.0) and (Corvane 1) find it; 1.1, 2.0 and 0.9 are refused"
}

linux() {
  echo "  building a plain Release library in $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=OFF \
    -DCORVANE_TESTS=OFF -DCORVANE_TOOLS=OFF -DCORVANE_BENCH=OFF -DCORVANE_EXAMPLES=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configure failed"; }
  cmake --build "$dir" -j "$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build failed"; }
  cmake --install "$dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install failed"; }

  local libdir
  libdir="$(dirname "$(find "$prefix" -name 'libDrovik-Platform-Database.so' -print -quit)")"
  [ -d "$libdir" ] || fail "no libDrovik-Platform-Database.so installed"
  local version
  version="$(sed -n 's/^project(Corvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
  need "${headers[@]}"
  need "${libdir#"$prefix"/}/libDrovik-Platform-Database.so.$version" "${libdir#"$prefix"/}/libDrovik-Platform-Database.so.${version%%.*}"
  need "${libdir#"$prefix"/}/cmake/Corvane/CorvaneConfig.cmake" "${libdir#"$prefix"/}/cmake/Corvane/CorvaneConfigVersion.cmake"
  need "${libdir#"$prefix"/}/pkgconfig/corvane.pc"
  local soname
  soname="$(readelf -d "$libdir/libDrovik-Platform-Database.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "libDrovik-Platform-Database.so.${version%%.*}" ] || fail "SONAME is '$soname'"
  echo "  SONAME $soname (version $version)"
  check_docs
  check_versions -G Ninja -DCMAKE_PREFIX_PATH="$prefix"

  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  [ "$(pkg-config --modversion corvane)" = "$version" ] || fail "pkg-config reports $(pkg-config --modversion corvane)"
  echo "  pkg-config --cflags --libs corvane: $(pkg-config --cflags --libs corvane | sed "s|$prefix|<prefix>|g")"
  local e name program
  for e in "${examples[@]}"; do
    read -r name program <<<"$e"
    # 1. CMake: find_package(Corvane 1.0) and Corvane::Database.
    cmake -S "$root/examples/$name" -B "$work/cmake-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$work/cmake.log" 2>&1 ||
      { cat "$work/cmake.log" >&2; fail "configuring $name with find_package failed"; }
    cmake --build "$work/cmake-$name" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "building $name failed"; }
    ldd "$work/cmake-$name/$program" | grep -F "$prefix/" >/dev/null ||
      { ldd "$work/cmake-$name/$program" >&2; fail "$program does not load the installed library"; }
    CORVANE_DRIVE_ROOTS="$work/no-drives" "$work/cmake-$name/$program" >"$work/cmake-run.log" 2>&1 ||
      { cat "$work/cmake-run.log" >&2; fail "$program built with find_package failed"; }
    echo "  $name, find_package: $(tail -n 1 "$work/cmake-run.log")"

    # 2. pkg-config.
    mkdir -p "$work/pc-$name"
    # shellcheck disable=SC2046
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -O1 -o "$work/pc-$name/$program" "$root/examples/$name/$name.cpp" \
      $(pkg-config --cflags --libs corvane) || fail "building $name with pkg-config failed"
    LD_LIBRARY_PATH="$libdir" CORVANE_DRIVE_ROOTS="$work/no-drives" "$work/pc-$name/$program" >"$work/pc-run.log" 2>&1 ||
      { cat "$work/pc-run.log" >&2; fail "$program built with pkg-config failed"; }
    echo "  $name, pkg-config: $(tail -n 1 "$work/pc-run.log")"
  done
}

windows() {
  cmake --install "$dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "install failed"; }
  need bin/Drovik-Platform-Database.dll lib/Drovik-Platform-Database.lib "${headers[@]}"
  need lib/cmake/Corvane/CorvaneConfig.cmake lib/cmake/Corvane/CorvaneConfigVersion.cmake lib/pkgconfig/corvane.pc
  # The cross toolchain searches packages only below the mingw sysroot: name the package folder.
  local toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCorvane_DIR="$prefix/lib/cmake/Corvane")
  check_versions "${toolchain[@]}"
  local wine e name program
  wine="$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)"
  for e in "${examples[@]}"; do
    read -r name program <<<"$e"
    cmake -S "$root/examples/$name" -B "$work/cmake-$name" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$work/cmake.log" 2>&1 ||
      { cat "$work/cmake.log" >&2; fail "configuring $name with find_package failed"; }
    cmake --build "$work/cmake-$name" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "building $name failed"; }
    # Windows loads the DLL from beside the program: the installed one, copied there.
    cp "$prefix/bin/Drovik-Platform-Database.dll" "$work/cmake-$name/"
    WINEPREFIX="${CORVANE_WINEPREFIX:-$dir/wine-prefix}" WINEDEBUG=-all,err+all \
      WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" CORVANE_DRIVE_ROOTS="$work/no-drives" \
      "$root/scripts/wine-run.sh" "$wine" "$work/cmake-$name/$program.exe" >"$work/run.log" 2>&1 ||
      { cat "$work/run.log" >&2; fail "$program built against the installed tree failed under wine"; }
    echo "  $name, find_package (mingw-w64, wine): $(tail -n 1 "$work/run.log" | tr -d '\r')"
  done
}

case "$platform" in
  linux) linux ;;
  windows) windows ;;
  *) echo "usage: $0 linux|windows BUILD_DIR" >&2; exit 2 ;;
esac
