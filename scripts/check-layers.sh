#!/usr/bin/env bash
# Checks the library's layers against the folder table of docs/design.md (section "Layers", the
# rows between the "layers: begin" and "layers: end" marks). Each row is one folder of
# Platform/Database/Impl, from the top layer down, with the folders it may include. It fails when:
#   - a file lies directly in Platform/Database/Impl, or in a folder the table does not list;
#   - a row allows a folder that stands above it in the table (the table would have a circle);
#   - a file includes a file of the implementation other than by its path from the repository root
#     ("Platform/Database/Impl/<Folder>/..."), or one of a folder its row does not allow;
#   - the tool or an example includes a header of the library that is not installed.
#
#   bash scripts/check-layers.sh            exit 0 when every include keeps to the table
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
impl="$root/Platform/Database/Impl"
table="$root/docs/design.md"

failed=0
fail() { echo "  $*" >&2; failed=1; }

# ---- the table ---------------------------------------------------------------------------------
declare -A rank allowed
folders=()
while IFS= read -r row; do
  # | `Folder/` | `A/` `B/` | purpose |
  folder="$(cut -d'|' -f2 <<<"$row" | grep -oE '`[A-Za-z]+/`' | tr -d '`/' || true)"
  [ -n "$folder" ] || continue
  rank[$folder]=${#folders[@]}
  folders+=("$folder")
  allowed[$folder]="$(cut -d'|' -f3 <<<"$row" | grep -oE '`[A-Za-z]+/`' | tr -d '`/' | tr '\n' ' ' || true)"
done < <(sed -n '/<!-- layers: begin/,/<!-- layers: end/p' "$table" | grep -E '^\| `')
if [ "${#folders[@]}" -eq 0 ]; then
  echo "check-layers: no folder table found in docs/design.md" >&2
  exit 1
fi
for folder in "${folders[@]}"; do
  for below in ${allowed[$folder]}; do
    if [ -z "${rank[$below]+x}" ]; then
      fail "docs/design.md: $folder/ may include $below/, which the table does not list"
    elif [ "${rank[$below]}" -le "${rank[$folder]}" ]; then
      fail "docs/design.md: $folder/ may include $below/, which stands above it"
    fi
  done
done

# may_include FROM TO: true when a file of folder FROM may include one of folder TO.
may_include() {
  [ "$1" = "$2" ] && return 0
  case " ${allowed[$1]} " in *" $2 "*) return 0 ;; esac
  return 1
}

# ---- the files ---------------------------------------------------------------------------------
while IFS= read -r file; do
  rel="${file#"$impl"/}"
  case "$rel" in
    */*) from="${rel%%/*}" ;;
    *) fail "$rel lies directly in Platform/Database/Impl: put it in the folder of its layer"; continue ;;
  esac
  if [ -z "${rank[$from]+x}" ]; then
    fail "$rel: the folder $from/ is not in the table of docs/design.md"
    continue
  fi
  while IFS= read -r target; do
    case "$target" in
      Platform/Database/Impl/*/*)
        to="${target#Platform/Database/Impl/}"
        to="${to%%/*}"
        if ! may_include "$from" "$to"; then
          fail "$rel ($from/) includes $target: $from/ may include ${allowed[$from]:-nothing of the library}"
        fi
        ;;
      Platform/*) ;;
      *) fail "$rel includes \"$target\": spell includes of the implementation from the repository root" ;;
    esac
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find "$impl" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# ---- clients -----------------------------------------------------------------------------------
# The tool and the examples are clients: of the library they include only the headers it installs
# (cmake/CorvaneInstall.cmake, CORVANE_PUBLIC_HEADERS).
public="$(sed -n '/^set(CORVANE_PUBLIC_HEADERS/,/)/p' "$root/cmake/CorvaneInstall.cmake" | grep -oE 'Platform/[A-Za-z0-9/]+\.h')"
while IFS= read -r file; do
  while IFS= read -r target; do
    grep -qxF "$target" <<<"$public" || fail "${file#"$root"/} includes $target, which is not a public header"
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"(Platform\/[^"]+)".*/\1/p' "$file")
done < <(find "$root/tools" "$root/examples" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$failed" -ne 0 ]; then
  echo "check-layers: an include or a file does not keep to the folder table of docs/design.md" >&2
  exit 1
fi
echo "check-layers: ${#folders[@]} folders; every include of Platform/Database/Impl keeps to the folder table; client programs include only public headers"
