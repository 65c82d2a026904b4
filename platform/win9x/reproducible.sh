#!/usr/bin/env bash
# Two builds of the same sources in two different folders must give the same WRP2718.MPD and the
# same driver disk, byte for byte: no time stamp and no build path in the image. Each build starts from a fresh copy of the
# worktree's files (committed or not) and compiles everything itself: no compiler cache, which
# would hand the second build the first one's objects.
#   platform/win9x/reproducible.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-${WRP_JOBS:-$(nproc)}}
work=$(mktemp -d "${TMPDIR:-/tmp}/wrp2718-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

build_in() {  # build_in FOLDER
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar -c --null -T - | tar -x -C "$1"
  (cd "$1" && env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
     cmake --preset win9x >/dev/null &&
   env CCACHE_DISABLE=1 cmake --build --preset win9x -j "$jobs" --target wrp_driver_disk >/dev/null)
}
build_in "$work/first"
build_in "$work/the-second-folder"
for f in WRP2718.MPD wrp2718-disk.img; do
  a=$work/first/build/win9x/$f b=$work/the-second-folder/build/win9x/$f
  if ! cmp -s "$a" "$b"; then
    echo "reproducible: the two builds' $f differ in $(cmp -l "$a" "$b" 2>/dev/null | wc -l) bytes" >&2
    exit 1
  fi
  echo "reproducible: two builds in different folders give the same $f ($(stat -c %s "$a") bytes," \
       "sha256 $(sha256sum "$a" | cut -c1-16)...)"
done
