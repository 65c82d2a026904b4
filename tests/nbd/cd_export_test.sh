#!/usr/bin/env bash
# A CD-ROM export: an ISO made with xorriso, in the simulated CD-ROM drive, read through the
# driver by real NBD clients. The copy equals the ISO byte for byte; reads that start and end
# inside 2048-byte sectors return exactly the bytes asked for; the export cannot be written.
. "$(dirname "$0")/lib.sh"

mkdir "$WORK/files"
head -c 3000000 /dev/urandom >"$WORK/files/random.bin"
pattern 0x5A 300000 >"$WORK/files/pattern.bin"
xorriso -as mkisofs -quiet -o "$WORK/disc.iso" "$WORK/files" 2>/dev/null
iso_size=$(stat -c %s "$WORK/disc.iso")

start_server cd image="$WORK/disc.iso" || fail "the server did not start"

note "size and mode"
[ "$(nbdinfo --size "$URI")" = "$iso_size" ] || fail "nbdinfo size $(nbdinfo --size "$URI"), the ISO has $iso_size"
nbdinfo --is read-only "$URI" || fail "a CD-ROM export is not read-only"

note "nbdcopy of the export equals the ISO"
nbdcopy "$URI" "$WORK/copy.iso" || fail "nbdcopy failed"
cmp "$WORK/copy.iso" "$WORK/disc.iso" || fail "the copy differs from the ISO"

note "reads inside sectors, across sectors and beyond one request"
start_lba=$(xorriso -indev "$WORK/disc.iso" -find /pattern.bin -exec report_lba -- 2>/dev/null |
            awk -F, '/pattern.bin/ {gsub(/ /, "", $2); print $2}')
[ -n "$start_lba" ] || fail "xorriso did not report where pattern.bin lies"
base=$((start_lba * 2048))
# offset in the file, length: inside one sector, across a sector boundary, more than 64 KB.
reads=("7 100" "2040 16" "1001 140000" "0 300000")
cmds=()
for r in "${reads[@]}"; do set -- $r; cmds+=(-c "read -P 0x5A $((base + $1)) $2"); done
out=$(qemu-io -f raw -r "$URI" "${cmds[@]}" 2>&1) || fail "pattern reads: $out"
[ "$(grep -c '^read ' <<<"$out")" -eq ${#reads[@]} ] && ! grep -q 'failed' <<<"$out" || fail "pattern reads: $out"

note "writes are refused"
out=$(qemu-io -f raw "$URI" -c "write -P 0x11 0 2048" 2>&1) && fail "a write to the CD-ROM export succeeded: $out"

stop_server
cmp "$WORK/copy.iso" "$WORK/disc.iso"
echo "PASS"
