#!/usr/bin/env bash
# A machine with a card in each socket: each adapter's target 0 exported on its own, the disk in
# socket 1 given a raw image. Writes through the export reach that image and nothing else; the
# CD-ROM drive in socket 0 answers its own disc meanwhile.
. "$(dirname "$0")/lib.sh"

machine="$(cd "$(dirname "$0")/../.." && pwd)/machines/two-cards.json"
size=$((1000 * 16 * 63 * 512))  # the machine's disk geometry: the image is the whole disk
truncate -s "$size" "$WORK/disk.img"
head -c 1048576 /dev/urandom | dd of="$WORK/disk.img" conv=notrunc status=none
cp --sparse=always "$WORK/disk.img" "$WORK/expected.img"

start_server socket1 machine="$machine" adapter=1 disk="$WORK/disk.img" || fail "the server did not start"
note "adapter 1 serves the disk"
[ "$(nbdinfo --size "$URI")" = "$size" ] || fail "nbdinfo size $(nbdinfo --size "$URI"), the image has $size"
out=$(qemu-io -f raw "$URI" -c "write -P 0x5A 12345 70000" -c flush 2>&1) || fail "write: $out"
put "$WORK/expected.img" 0x5A 12345 70000
stop_server
cmp "$WORK/disk.img" "$WORK/expected.img" || fail "the image does not hold exactly the write"

start_server socket0 machine="$machine" adapter=0 || fail "the server did not start"
note "adapter 0 serves the CD-ROM drive's disc"
[ "$(nbdinfo --size "$URI")" = "$((8192 * 2048))" ] || fail "nbdinfo size $(nbdinfo --size "$URI"), the disc has 8192 sectors"
nbdinfo --is read-only "$URI" || fail "a CD-ROM export is not read-only"
stop_server

start_server none machine="$machine" adapter=2 && fail "adapter 2 of a two-card machine was served"
grep -q "no adapter 2" "$SERVER_LOG" || fail "the log does not say why adapter 2 cannot be served"
echo "PASS"
