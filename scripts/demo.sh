#!/usr/bin/env bash
# Builds Corvane (Release, in build/demo) and runs the demonstration `corvane demo`. Installs the
# Debian packages it needs first when any is missing (scripts/install-deps.sh demo).
#
#   bash scripts/demo.sh [arguments for corvane demo]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build/demo"

"$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_TESTS=OFF -DCORVANE_TOOLS=ON -DCORVANE_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target corvane
echo
exec "$dir/tools/corvane/corvane" demo "$@"
