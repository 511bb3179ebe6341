#!/usr/bin/env bash
# Installs the Debian packages Corvane's build needs. apt-get runs only when something is missing,
# so a second run costs a second.
#
#   scripts/install-deps.sh demo    the Linux build of the library and the tool, with ffmpeg for
#                                   the tool's video commands and the demo's clip, libcurl for
#                                   the archive tier's object-store client
#   scripts/install-deps.sh test    everything: Linux tests and benchmarks, chromium for the web
#                                   page's test, the Windows
#                                   cross-build (mingw-w64) and wine to run its tests, and
#                                   GStreamer's RTSP server for the tool's live-source test (default)
#   scripts/install-deps.sh objectstore
#                                   a one-node Ceph cluster with its RADOS Gateway (about 270 MB),
#                                   the S3 server of the object-store tests (ctest -L objectstore,
#                                   scripts/objectstore.sh); the test profile leaves it out
#
# Run as root, or as a user who may use sudo.
set -euo pipefail

profile="${1:-test}"

demo_packages=(build-essential cmake ninja-build libpugixml-dev zlib1g-dev nlohmann-json3-dev
  pkg-config libavformat-dev libavcodec-dev libavutil-dev ffmpeg libcpp-httplib-dev
  libcurl4-openssl-dev libssl-dev)
test_packages=("${demo_packages[@]}"
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64 binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine wine64
  gstreamer1.0-tools gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0 python3-gi
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  chromium
  dpkg-dev xz-utils ca-certificates)
# The object-store tests' server: monitor, OSD and gateway (no manager is needed for S3), and the
# ceph / radosgw-admin / ceph-authtool / monmaptool commands that make the cluster.
objectstore_packages=(ceph-mon ceph-osd radosgw ceph-common curl)

case "$profile" in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  objectstore) packages=("${objectstore_packages[@]}") ;;
  *) echo "usage: $0 [demo|test|objectstore]" >&2; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  SUDO=()
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" != "installed" ]; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages of '$profile' are installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ] && [ "${#SUDO[@]}" -eq 0 ]; then
  echo "install-deps: missing packages ${missing[*]}, and neither root nor sudo to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
