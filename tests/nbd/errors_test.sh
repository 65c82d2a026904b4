#!/usr/bin/env bash
# Driver failures reach the client as I/O errors and the server's log with the reason decoded,
# never as data: a disk's unreadable blocks (CHECK CONDITION with MEDIUM ERROR sense), and a
# CD-ROM drive that stays busy on a read until the port layer's time-out resets the bus. The
# neighbouring data is still served, and a write that needs an unreadable edge block writes
# nothing; a full file system under the image is named as the reason a write failed.
. "$(dirname "$0")/lib.sh"

note "a disk with unreadable blocks"
head -c $((1024 * 1024)) /dev/urandom >"$WORK/disk.img"
cp "$WORK/disk.img" "$WORK/original.img"
cat >"$WORK/bad.json" <<EOF
{"name": "disk with two unreadable blocks",
 "device": {"kind": "disk", "cylinders": 4, "heads": 16, "sectors": 32, "bad_blocks": [200, 201],
            "medium": {"kind": "file", "path": "disk.img", "writable": true}}}
EOF
start_server bad machine="$WORK/bad.json" || fail "the server did not start"
qemu-io -f raw -r "$URI" -c "read $((200 * 512 + 3)) 10" >"$WORK/out" 2>&1 && fail "a read of a bad block succeeded"
grep -q "Input/output error" "$WORK/out" || fail "the client did not get an I/O error: $(cat "$WORK/out")"
grep -q "READ(10) of 1 block at block 200: CHECK CONDITION, sense key MEDIUM ERROR" "$SERVER_LOG" ||
  fail "the log does not decode the failure"
qemu-io -f raw "$URI" -c "write -P 0x42 $((201 * 512 + 100)) 20" >/dev/null 2>&1 &&
  fail "a write into an unreadable block succeeded"
# Readable head edge and whole blocks, unreadable tail edge: nothing of it may be written.
qemu-io -f raw "$URI" -c "write -P 0x43 $((150 * 512 + 100)) $((50 * 512 - 90))" >/dev/null 2>&1 &&
  fail "a write ending in an unreadable block succeeded"
nbdcopy "$URI" "$WORK/copy.img" 2>/dev/null && fail "a copy across the bad blocks succeeded"
# Everything but the bad blocks still reads as it is in the image.
for range in "0 $((200 * 512))" "$((202 * 512)) $((1024 * 1024 - 202 * 512))"; do
  set -- $range
  qemu-io -f raw -r "$URI" -c "read -v $1 $2" >/dev/null 2>&1 || fail "a read of good blocks at $1 failed"
done
stop_server
cmp "$WORK/disk.img" "$WORK/original.img" || fail "the image changed"

note "a CD-ROM drive that stays busy on the first read"
mkdir "$WORK/files"
head -c 500000 /dev/urandom >"$WORK/files/random.bin"
xorriso -as mkisofs -quiet -o "$WORK/disc.iso" "$WORK/files" 2>/dev/null
cat >"$WORK/busy.json" <<EOF
{"name": "CD-ROM drive stuck busy on one read",
 "device": {"kind": "cdrom", "faults": [{"kind": "stuck_busy", "phase": "command", "command": "0x28", "times": 1}],
            "medium": {"kind": "iso", "path": "disc.iso"}}}
EOF
start_server busy machine="$WORK/busy.json" || fail "the server did not start"
qemu-io -f raw -r "$URI" -c "read 0 2048" >"$WORK/out" 2>&1 && fail "the stuck read succeeded"
grep -q "Input/output error" "$WORK/out" || fail "the client did not get an I/O error: $(cat "$WORK/out")"
grep -q "READ(10) of 1 block at block 0: time-out" "$SERVER_LOG" || fail "the log does not report the time-out"
nbdcopy "$URI" "$WORK/copy.iso" || fail "the drive was not usable after the reset"
cmp "$WORK/copy.iso" "$WORK/disc.iso" || fail "the copy after the reset differs from the ISO"
stop_server
note "the image's file system fills up"
# A 1 MiB tmpfs in a mount namespace of the server's own (or of wrpsim's), holding a sparse
# 8 MiB image: a 2 MiB write runs out of space part way.
mkdir "$WORK/small"
full_fs="mount -t tmpfs -o size=1M tmpfs '$WORK/small' && truncate -s 8M '$WORK/small/disk.img'"
status=0
start_server_in_namespace full "$full_fs" disk="$WORK/small/disk.img" || status=$?
if [ "$status" -eq 2 ]; then
  note "skipped: no mount namespaces here"
else
  [ "$status" -eq 0 ] || fail "the server on the small file system did not start"
  qemu-io -f raw "$URI" -c "write -P 0x44 0 2M" >"$WORK/out" 2>&1 && fail "a write past the free space succeeded"
  grep -q "Input/output error" "$WORK/out" || fail "the client did not get an I/O error: $(cat "$WORK/out")"
  grep -q "no space left on the device holding $WORK/small/disk.img" "$SERVER_LOG" ||
    fail "the log does not say that the image's device is full"
  qemu-io -f raw -r "$URI" -c "read -P 0x44 0 65536" >"$WORK/out" 2>&1 || fail "the written part cannot be read"
  stop_server
  unshare -rm bash -c "$full_fs"' && exec "$@"' wrpsim "$WRPSIM" write --machine "$(dirname "$0")/../../machines/disk.json" \
    --image "$WORK/small/disk.img" --lba 0 --count 4096 -q >"$WORK/out" 2>&1 && fail "wrpsim wrote past the free space"
  grep -q "WRITE(10) of .* failed: .*no space left on the device holding $WORK/small/disk.img" "$WORK/out" ||
    fail "wrpsim does not say that the image's device is full: $(cat "$WORK/out")"
fi
echo "PASS"
