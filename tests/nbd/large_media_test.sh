#!/usr/bin/env bash
# Media past the 32-bit byte offsets, as sparse files that cost no disk: a 20 GiB disk image
# and a DVD-sized ISO read through the NBD export and wrpsim at marks near 0, past 2 GiB, past
# 4 GiB and at the end; a write past 4 GiB lands there and not on the start of the file; the
# largest disk a machine can describe (65535 x 16 x 255 blocks) written and read at its last
# block.
. "$(dirname "$0")/lib.sh"

GiB=$((1024 * 1024 * 1024))
mark() {  # FILE OFFSET TEXT: TEXT written into FILE at OFFSET
  printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
bytes_at() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=64K status=none; }  # FILE OFFSET COUNT

note "a 20 GiB disk image"
truncate -s $((20 * GiB)) "$WORK/disk.img"
start_server disk disk="$WORK/disk.img" || fail "the server did not start on a 20 GiB image"
size=$(nbdinfo --size "$URI")
[ "$size" -gt $((20 * GiB - 1024 * 1024)) ] || fail "the export is $size bytes"
marks=(512 $((2 * GiB + 4096)) $((4 * GiB + 8192)) $((size - 512)))
for m in "${marks[@]}"; do
  qemu-io -f raw "$URI" -c "write -P 0x$(printf '%02x' $((m / 512 % 200 + 17))) $m 512" >/dev/null ||
    fail "the write at $m failed"
done
stop_server
for m in "${marks[@]}"; do
  want=$(printf '%02x' $((m / 512 % 200 + 17)))
  got=$(bytes_at "$WORK/disk.img" "$m" 512 | od -An -tx1 -v | tr -s ' \n' '\n' | sort -u | grep -v '^$' | tr -d '\n')
  [ "$got" = "$want" ] || fail "the block written at byte $m holds '$got' in the file, not 0x$want"
done
[ "$(head -c 512 "$WORK/disk.img" | tr -d '\000' | wc -c)" -eq 0 ] || fail "a write wrapped onto block 0"
start_server disk-ro disk="$WORK/disk.img" read-only=true || fail "the read-only server did not start"
for m in "${marks[@]}"; do
  qemu-io -f raw -r "$URI" -c "read -P 0x$(printf '%02x' $((m / 512 % 200 + 17))) $m 512" >"$WORK/out" 2>&1 ||
    fail "reading the mark at $m: $(cat "$WORK/out")"
  grep -q "Pattern verification failed" "$WORK/out" && fail "the block at $m reads back wrong"
done
stop_server
rm -f "$WORK/disk.img"

note "a DVD-sized ISO (4.7 GB)"
sectors=2294921
truncate -s $((sectors * 2048)) "$WORK/dvd.iso"
iso_marks=(0 $((2 * GiB / 2048 + 3)) $((4 * GiB / 2048 + 5)) $((sectors - 1)))
for s in "${iso_marks[@]}"; do mark "$WORK/dvd.iso" $((s * 2048)) "SECTOR $s"; done
"$WRPSIM" capacity --image "$WORK/dvd.iso" -q >"$WORK/out" 2>&1 || fail "wrpsim capacity: $(cat "$WORK/out")"
grep -q "Number of logical blocks=$sectors" "$WORK/out" || fail "wrpsim capacity: $(cat "$WORK/out")"
for s in "${iso_marks[@]}"; do
  "$WRPSIM" read --image "$WORK/dvd.iso" --lba "$s" --count 1 -q -o "$WORK/sector" -f >/dev/null 2>&1 ||
    fail "wrpsim read --lba $s failed"
  got=$(bytes_at "$WORK/sector" 0 $((7 + ${#s})))
  [ "$got" = "SECTOR $s" ] || fail "wrpsim read --lba $s gave '$got'"
done
start_server dvd image="$WORK/dvd.iso" || fail "the server did not start on a 4.7 GB ISO"
[ "$(nbdinfo --size "$URI")" -eq $((sectors * 2048)) ] || fail "the export is not the ISO's size"
for s in "${iso_marks[@]}"; do  # the mark fits the first line of the dump (a space shows as ".")
  qemu-io -f raw -r "$URI" -c "read -v $((s * 2048)) 16" >"$WORK/out" 2>&1 || fail "reading sector $s failed"
  grep -q "SECTOR.$s\." "$WORK/out" || fail "sector $s does not hold its mark through the export: $(cat "$WORK/out")"
done
stop_server
rm -f "$WORK/dvd.iso"

note "the largest disk a machine describes: 65535 cylinders, 16 heads, 255 sectors"
last=$((65535 * 16 * 255 - 1))
cat >"$WORK/big.json" <<EOF
{"name": "largest disk", "device": {"kind": "disk", "cylinders": 65535, "heads": 16, "sectors": 255,
 "medium": {"kind": "file", "path": "big.img", "writable": true, "create_blocks": $((last + 1))}}}
EOF
"$WRPSIM" capacity --machine "$WORK/big.json" -q >"$WORK/out" 2>&1 || fail "wrpsim capacity: $(cat "$WORK/out")"
grep -q "Last LBA=$last " "$WORK/out" || fail "wrpsim capacity: $(cat "$WORK/out")"
"$WRPSIM" write --machine "$WORK/big.json" --lba "$last" --count 1 -q >"$WORK/out" 2>&1 ||
  fail "wrpsim write at the last block: $(cat "$WORK/out")"
[ "$(bytes_at "$WORK/big.img" $((last * 512)) 21)" = "WRPSIM LBA 0$last" ] ||
  fail "the last block is not at its offset in the file"
"$WRPSIM" read --machine "$WORK/big.json" --lba "$last" --count 1 -q >"$WORK/out" 2>&1 ||
  fail "wrpsim read of the last block: $(cat "$WORK/out")"
echo "PASS"
