#!/usr/bin/env bash
# A disk export: a raw image on the simulated ATA disk, written by qemu-io at aligned and
# unaligned offsets and lengths, read back over a second connection, patched by many small
# writes in flight at once, converted by qemu-img.
# Afterwards the image file holds exactly those writes and nothing else.
. "$(dirname "$0")/lib.sh"

size=$((8 * 1024 * 1024))  # 16 heads x 32 sectors x 32 cylinders: the whole image is the disk
head -c "$size" /dev/urandom >"$WORK/disk.img"
cp "$WORK/disk.img" "$WORK/expected.img"

start_server disk disk="$WORK/disk.img" || fail "the server did not start"
[ "$(nbdinfo --size "$URI")" = "$size" ] || fail "nbdinfo size $(nbdinfo --size "$URI"), the image has $size"
nbdinfo --is read-only "$URI" && fail "the disk export is read-only"

# byte, offset, length
writes=(
  "0x11 0 4096"                     # aligned, a few blocks
  "0x22 5000 1"                     # one byte inside a block
  "0x33 6143 2"                     # across a block boundary
  "0x44 8192 65536"                 # exactly one largest request
  "0x55 100007 200000"              # both ends inside blocks, several requests
  "0x66 1048576 1048576"            # 1 MB, sixteen requests
  "0x77 $((size - 700)) 700"        # up to the last byte
)
wcmds=() rcmds=()
for w in "${writes[@]}"; do
  set -- $w
  wcmds+=(-c "write -P $1 $2 $3")
  rcmds+=(-c "read -P $1 $2 $3")
  put "$WORK/expected.img" "$1" "$2" "$3"
done

note "qemu-io writes, then flush"
out=$(qemu-io -f raw "$URI" "${wcmds[@]}" -c flush 2>&1) || fail "writes: $out"
[ "$(grep -c '^wrote ' <<<"$out")" -eq ${#writes[@]} ] || fail "writes: $out"

note "read back over a second connection"
out=$(qemu-io -f raw -r "$URI" "${rcmds[@]}" 2>&1) || fail "reads: $out"
[ "$(grep -c '^read ' <<<"$out")" -eq ${#writes[@]} ] && ! grep -q 'failed' <<<"$out" || fail "reads: $out"

note "writes in flight at once that patch the same blocks keep each other's bytes"
# 256 writes of 3 bytes, 7 bytes apart, in flight at once over four connections: each of the
# five blocks they fall in is read, patched and written back by some fifty of them, and none may
# write back a block as it was before another's bytes went in.
/usr/bin/python3 - "$URI" "$WORK/expected.img" <<'EOF' || fail "the concurrent patching writes failed"
import os, sys
import nbd  # Debian's python3-libnbd
handles = [nbd.NBD() for _ in range(4)]
for h in handles:
    h.connect_uri(sys.argv[1])
base, n = 3 * 1024 * 1024 + 100, 256
fill = lambda i: bytes([0x80 + i % 100]) * 3
for i in range(n):
    handles[i % 4].aio_pwrite(fill(i), base + 7 * i)
for h in handles:
    while h.aio_in_flight() > 0:
        h.poll(-1)
    h.shutdown()
expected = os.open(sys.argv[2], os.O_WRONLY)
for i in range(n):
    os.pwrite(expected, fill(i), base + 7 * i)
EOF

note "qemu-img convert of the export equals the image"
qemu-img convert -f raw -O raw "$URI" "$WORK/converted.img" || fail "qemu-img convert failed"
cmp "$WORK/converted.img" "$WORK/expected.img" || fail "the converted export differs from what was written"

stop_server
cmp "$WORK/disk.img" "$WORK/expected.img" || fail "the image file does not hold exactly the writes"
echo "PASS"
