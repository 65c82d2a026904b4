#!/usr/bin/env bash
# Two users of one image: a served writable disk image is refused to a second server and to
# wrpsim write, each told which process holds it, and the image keeps what the first server
# wrote; two read-only servers share an image.
. "$(dirname "$0")/lib.sh"

head -c $((1024 * 1024)) /dev/urandom >"$WORK/disk.img"

note "a second writer beside a served image"
start_server first disk="$WORK/disk.img" || fail "the first server did not start"
first_log=$SERVER_LOG first_pid=$SERVER_PID first_uri=$URI
holder=$(simulator_pid)
qemu-io -f raw "$URI" -c "write -P 0x5A 1000 3000" >/dev/null || fail "the first server's write failed"
start_server second disk="$WORK/disk.img" && fail "a second server on the same image started"
grep -q "image $WORK/disk.img: in use: process $holder (wrpserve) holds it for writing" "$SERVER_LOG" ||
  fail "the second server does not say who holds the image: $(grep -i 'image' "$SERVER_LOG" | tail -3)"
start_server reader disk="$WORK/disk.img" read-only=true && fail "a reader started beside the writer"
"$WRPSIM" write --machine "$(dirname "$0")/../../machines/disk.json" --image "$WORK/disk.img" --lba 0 --count 1 -q \
  >"$WORK/out" 2>&1 && fail "wrpsim write on a served image succeeded"
grep -q "in use: process $holder (wrpserve) holds it for writing" "$WORK/out" ||
  fail "wrpsim does not say who holds the image: $(cat "$WORK/out")"
SERVER_PID=$first_pid SERVER_LOG=$first_log URI=$first_uri
qemu-io -f raw -r "$URI" -c "read -P 0x5A 1000 3000" | grep -q "Pattern verification failed" &&
  fail "the first server's write did not survive the attempts"
stop_server

note "two read-only users"
start_server one disk="$WORK/disk.img" read-only=true || fail "the first reader did not start"
one_pid=$SERVER_PID one_uri=$URI
STARTED_PIDS+=("$one_pid")
start_server two disk="$WORK/disk.img" read-only=true || fail "a second reader was refused: $(tail -3 "$SERVER_LOG")"
nbdcopy "$one_uri" "$WORK/one.img" && nbdcopy "$URI" "$WORK/two.img" || fail "a reader could not copy the image"
cmp "$WORK/one.img" "$WORK/disk.img" && cmp "$WORK/two.img" "$WORK/disk.img" || fail "a copy differs from the image"
stop_server
SERVER_PID=$one_pid
stop_server
echo "PASS"
