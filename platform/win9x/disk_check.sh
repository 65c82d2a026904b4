#!/usr/bin/env bash
# The driver disk as a user's tools read it: fsck.fat finds a clean 1.44 MB FAT12 file system,
# mdir lists the volume WRP2718 with exactly the three files, and mcopy gives back each file
# byte for byte as the build made it, README.TXT with CR LF lines.
#   disk_check.sh DISK BUILD_DIR
set -euo pipefail
disk=$1 dir=$2
export PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "disk_check: $*" >&2; exit 1; }
[ "$(stat -c %s "$disk")" -eq 1474560 ] || fail "$disk is not 1474560 bytes"
fsck.fat -n -v "$disk" >"$tmp/fsck" 2>&1 || { cat "$tmp/fsck"; fail "fsck.fat finds faults"; }
grep -q '12 bit entries' "$tmp/fsck" || { cat "$tmp/fsck"; fail "not FAT12"; }
mdir -i "$disk" ::/ >"$tmp/mdir"
grep -q 'Volume in drive : is WRP2718' "$tmp/mdir" || { cat "$tmp/mdir"; fail "no volume label WRP2718"; }
mdir -b -i "$disk" ::/ | sort >"$tmp/names"
printf '%s\n' ::/README.TXT ::/WRP2718.INF ::/WRP2718.MPD >"$tmp/want"
diff "$tmp/want" "$tmp/names" || fail "the disk does not hold exactly the three files"
for f in WRP2718.MPD WRP2718.INF README.TXT; do
  mcopy -n -i "$disk" "::/$f" "$tmp/$f"
  cmp "$tmp/$f" "$dir/$f" || fail "$f on the disk differs from the build's"
done
lines=$(wc -l <"$tmp/README.TXT")
[ "$(grep -c $'\r$' "$tmp/README.TXT")" -eq "$lines" ] || fail "README.TXT has lines without CR LF"
echo "disk_check: $disk: clean FAT12, volume WRP2718, WRP2718.MPD, WRP2718.INF and README.TXT as built"
