#!/usr/bin/env bash
# Unpacks the sources of Debian's pugixml package into DIR/pugixml (Debian ships no mingw-w64 build
# of it; the Windows cross-build compiles it from these sources). Adds a deb-src entry to apt's
# sources when there is none yet. Nothing is done when DIR/pugixml is already there.
#
#   scripts/fetch-pugixml.sh DIR
set -euo pipefail

dir="${1:?usage: $0 DIR}"
if [ -f "$dir/pugixml/src/pugixml.cpp" ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

# grep reads the whole listing (no -q): under pipefail a listing cut off by grep's early exit
# would end with SIGPIPE and look like a missing source package.
if ! apt-cache showsrc pugixml 2>/dev/null | grep '^Package: pugixml' >/dev/null; then
  # The deb-src twin of the machine's Debian archive entry.
  . /etc/os-release
  uri=http://deb.debian.org/debian
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    found="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources | grep -v security | head -n 1 || true)"
    [ -n "$found" ] && uri="$found"
  elif [ -f /etc/apt/sources.list ]; then
    found="$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list || true)"
    [ -n "$found" ] && uri="$found"
  fi
  echo "fetch-pugixml: adding deb-src $uri $VERSION_CODENAME main"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$VERSION_CODENAME" | "${SUDO[@]}" tee /etc/apt/sources.list.d/corvane-deb-src.sources >/dev/null
  "${SUDO[@]}" apt-get update -q
fi

download="$dir/download"
rm -rf "$download" "$dir/pugixml"
mkdir -p "$download"
# As root, download as root (apt's sandbox user could not write into this folder anyway).
apt_opts=(-qq)
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)
(cd "$download" && apt-get source --download-only "${apt_opts[@]}" pugixml)
dsc="$(ls "$download"/pugixml_*.dsc | head -n 1)"
# (apt has checked the files against the archive's signed index; dpkg-source checks them against
# the .dsc and only warns that it has no key for the uploader's signature.)
if ! log="$(dpkg-source -x "$dsc" "$dir/pugixml" 2>&1)"; then
  echo "$log" >&2
  exit 1
fi
test -f "$dir/pugixml/src/pugixml.cpp"
echo "fetch-pugixml: sources in $dir/pugixml"
