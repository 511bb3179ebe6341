#!/usr/bin/env bash
# Checks that the library's includes run only downward (docs/design.md, "Layers"):
#   0 entry points and root, 1 services handed to clients, 2 engine, 3 block table and file formats,
#   4 the root's face and the error handler's interface (abstract, include nothing of the library).
# A file of Platform/Database/Impl may include files of its own layer and of the layers below it,
# never one above; no file but the root and the entry points includes CvnDatabaseImpl.h. The tool
# and the examples include only the library's public headers.
# A file that no rule below places is listed, and not checked: place it when you add it.
#
#   bash scripts/check-layers.sh            exit 0 when every include runs downward
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
impl="$root/Platform/Database/Impl"

layer_names=("entry points and root" "services" "engine" "block table and file formats" "root's face")

# layer_of PATH: the layer of a file, given by its path below Platform/Database/Impl; empty when
# no rule places it. The first rule that matches holds.
layer_of() {
  case "$1" in
    CvnEntryPoints.cpp | CvnInterfaces.cpp | CvnUnknownImpl.* | CvnDatabaseImpl.* | CvnErrorHandlerImpl.* | \
      CvnErrorObserver.h)
      echo 0 ;;
    CvnCfgImpl.* | CvnMountImpl.* | CvnMountImplObserver.h | CvnMountedVolume.h | CvnWriteQueryImpl.* | \
      CvnWriteQueryImplObserver.h | CvnReadQueryImpl.* | CvnReadQueryResultImpl.* | CvnReadQueryResultDestructor.* | \
      CvnTimelineImpl.* | CvnStatisticsQuery*.* | CvnRecoveryImpl.* | CvnRecoveryImplObserver.h)
      echo 1 ;;
    CvnWriteRecStreams.* | CvnWriteAccess.* | CvnWriteFlusher.* | CvnTimeSync* | CvnTimeRetentionImpl.* | \
      CvnReadAccess.* | CvnTimelineManager.* | CvnVolumeFormatter.* | CvnVolumeVerifier.* | CvnBlockFileCheck.* | \
      CvnBlockLinkRepair.* | CvnBlockRegeneration.* | CvnBlockReset.* | CvnLastBlockCheck.* | CvnTableBlockCheck.* | \
      CvnDataFolderScan.* | CvnRecoveryContext.* | CvnRecoveryFiles.* | CvnRecoveryReporter.h | CvnBlockScan.h | \
      CvnLastBlockMap.h | CvnBlockFileEditor.* | StatisticsQueryExecutor/*)
      echo 2 ;;
    CvnSchema* | CvnBlockFormat.h | CvnRecordCodec.* | Cvn*FileIo.* | CvnDatabasePaths.* | CvnBlockFileSizes.* | CvnChangedEntries.h | \
      CvnVolumeList.*)
      echo 3 ;;
    CvnRootServices.h | CvnErrorHandler.h)
      echo 4 ;;
    *) echo "" ;;
  esac
}

failed=0
unplaced=()
while IFS= read -r file; do
  rel="${file#"$impl"/}"
  from="$(layer_of "$rel")"
  [ -n "$from" ] || unplaced+=("$rel")
  # Includes of the library's implementation, spelled from the project root or beside the file.
  while IFS= read -r line; do
    target="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")"
    case "$target" in
      Platform/Database/Impl/*) target="${target#Platform/Database/Impl/}" ;;
      Platform/*) continue ;;
      *)
        # Beside the file (an executor's own headers, or a bare "CvnX.h" next to it).
        dir="$(dirname "$rel")"
        [ "$dir" = "." ] || target="$dir/$target"
        ;;
    esac
    if [ "$(basename "$target")" = "CvnDatabaseImpl.h" ] && [ "$from" != 0 ]; then
      echo "  $rel includes the root's implementation (CvnDatabaseImpl.h): use RootServices" >&2
      failed=1
      continue
    fi
    to="$(layer_of "$target")"
    if [ -n "$from" ] && [ -n "$to" ] && [ "$to" -lt "$from" ]; then
      echo "  $rel (${layer_names[$from]}) includes $target (${layer_names[$to]}), a layer above it" >&2
      failed=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$impl" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "${#unplaced[@]}" -gt 0 ]; then
  echo "  not placed in a layer (add them to scripts/check-layers.sh): ${unplaced[*]}"
fi

# Client programs (the tool, the examples) are clients: of the library they include only the
# headers it installs (cmake/CorvaneInstall.cmake, CORVANE_PUBLIC_HEADERS).
public="$(sed -n '/^set(CORVANE_PUBLIC_HEADERS/,/)/p' "$root/cmake/CorvaneInstall.cmake" | grep -oE 'Platform/[A-Za-z0-9/]+\.h')"
while IFS= read -r file; do
  while IFS= read -r target; do
    if ! grep -qxF "$target" <<<"$public"; then
      echo "  ${file#"$root"/} includes $target, which is not a public header" >&2
      failed=1
    fi
  done < <(grep -ohE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"Platform/[^"]+"' "$file" | sed -E 's/.*"(Platform\/[^"]+)".*/\1/' || true)
done < <(find "$root/tools" "$root/examples" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$failed" -ne 0 ]; then
  echo "check-layers: an include climbs a layer" >&2
  exit 1
fi
echo "check-layers: every include of Platform/Database/Impl runs downward; client programs include only public headers"
