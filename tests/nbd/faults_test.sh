#!/usr/bin/env bash
# Faults while the export is served, each ending cleanly with nothing in the image that the
# client was not told about:
#  - the simulator child killed: the request fails at once, later ones and new connections are
#    refused, the server keeps running and says why;
#  - the simulator child stopped (it never answers): the request fails after the plugin's
#    time-out, and the child is killed rather than waited for; so do the requests queued
#    behind it;
#  - the card pulled mid-run (the machine description's removed_after): the writes before it
#    succeed and are in the image, the one it strikes fails, every later one fails and
#    changes nothing; within one long write, which reaches the driver as many requests, the
#    same holds request by request;
#  - a client killed in the middle of a long write: the plugin completes at most the exchange
#    with the simulator that is under way (1 MB), sends nothing more of the write to the
#    driver, goes on serving, and the image holds old or new bytes only.
. "$(dirname "$0")/lib.sh"

block_holds_one_of() {  # FILE OFFSET OLD NEW: the 512-byte block at OFFSET equals OLD's or NEW's
  same_range "$1" "$3" "$2" 512 || same_range "$1" "$4" "$2" 512
}

note "the simulator dies"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$WORK/disk.img"
cp "$WORK/disk.img" "$WORK/original.img"
start_server killed disk="$WORK/disk.img" || fail "the server did not start"
qemu-io -f raw -r "$URI" -c "read 0 65536" >/dev/null || fail "the first read failed"
kill -9 "$(simulator_pid)"
timeout 30 qemu-io -f raw "$URI" -c "write -P 0x11 0 4096" >/dev/null 2>&1 &&
  fail "a write after the simulator died succeeded"
[ $? -ne 124 ] || fail "the request after the simulator died hung"
timeout 30 nbdinfo --size "$URI" >/dev/null 2>&1 && fail "a new connection was served without a simulator"
kill -0 "$SERVER_PID" || fail "nbdkit itself went away"
grep -q "killed by signal 9" "$SERVER_LOG" || fail "the log does not say how the simulator ended"
grep -q "requests are refused" "$SERVER_LOG" || fail "the log does not say that requests are refused"
stop_server
cmp "$WORK/disk.img" "$WORK/original.img" || fail "the image changed"

note "the simulator stops answering"
start_server stopped disk="$WORK/disk.img" timeout=2 || fail "the server did not start"
child=$(simulator_pid)
kill -STOP "$child"
timeout 30 qemu-io -f raw -r "$URI" -c "read 0 512" >/dev/null 2>&1 && fail "a read from a stopped simulator succeeded"
[ $? -ne 124 ] || fail "the request to a stopped simulator hung"
grep -q "did not answer within 2 s" "$SERVER_LOG" || fail "the log does not report the time-out"
kill -0 "$child" 2>/dev/null && fail "the stopped simulator was left running"
stop_server
# nbdcopy has many requests in flight, which nbdkit holds while the first waits for the stopped
# simulator: all of them fail once it has timed out, none is left waiting.
start_server stopped-busy disk="$WORK/disk.img" timeout=2 || fail "the server did not start"
child=$(simulator_pid)
kill -STOP "$child"
timeout 30 nbdcopy "$URI" null: 2>/dev/null && fail "a copy from a stopped simulator succeeded"
[ $? -ne 124 ] || fail "requests queued behind one to a stopped simulator hung"
grep -q "did not answer within 2 s" "$SERVER_LOG" || fail "the log does not report the time-out"
kill -0 "$child" 2>/dev/null && fail "the stopped simulator was left running"
stop_server

note "the card is pulled during a run of writes"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$WORK/disk.img"
cp "$WORK/disk.img" "$WORK/original.img"
# A 64 KB write takes about 16,500 card accesses: the card goes during the run of 32 writes
# below, well after discovery.
cat >"$WORK/pulled.json" <<EOF
{"name": "disk on a card pulled mid-run", "card": {"removed_after": 300000},
 "device": {"kind": "disk", "cylinders": 16, "heads": 16, "sectors": 32,
            "medium": {"kind": "file", "path": "disk.img", "writable": true}}}
EOF
start_server pulled machine="$WORK/pulled.json" || fail "the server did not start"
cmds=()
for i in $(seq 0 31); do cmds+=(-c "write -P $((i + 1)) $((i * 65536)) 65536"); done
cmds+=(-c "write -P 0x99 $((33 * 65536 + 100)) 1000")  # an edge write after: its read fails first
out=$(qemu-io -f raw "$URI" "${cmds[@]}" 2>&1) || true
stop_server
good=$(grep -c '^wrote 65536/65536' <<<"$out" || true)
[ "$good" -ge 1 ] && [ "$good" -lt 32 ] || fail "expected the card to go during the writes; $good of 32 succeeded"
grep -q "NO_DEVICE\|time-out" "$SERVER_LOG" || fail "the log does not say what the driver reported"
cp "$WORK/original.img" "$WORK/new.img"
for i in $(seq 0 31); do put "$WORK/new.img" $((i + 1)) $((i * 65536)) 65536; done
same_range "$WORK/disk.img" "$WORK/new.img" 0 $((good * 65536)) || fail "a write reported done is not in the image"
struck=$((good * 65536))
for b in $(seq 0 127); do
  block_holds_one_of "$WORK/disk.img" $((struck + b * 512)) "$WORK/original.img" "$WORK/new.img" ||
    fail "block $b of the failed write holds neither its old nor its new data"
done
rest=$((struck + 65536))
same_range "$WORK/disk.img" "$WORK/original.img" "$rest" $((4 * 1024 * 1024 - rest)) ||
  fail "a write after the card went changed the image"

note "the card is pulled during one long write, which the simulator splits into the driver's requests"
cp "$WORK/original.img" "$WORK/disk.img"
start_server pulled-long machine="$WORK/pulled.json" || fail "the server did not start"
qemu-io -f raw "$URI" -c "write -P 0x77 0 2M" >/dev/null 2>&1 && fail "the write the card was pulled in succeeded"
stop_server
cp "$WORK/original.img" "$WORK/new.img"
put "$WORK/new.img" 0x77 0 $((2 * 1024 * 1024))
# Request by request (64 KB each): new ones, then the one the card went in (each block old or
# new), then untouched ones; never a new request after an old one.
struck=""
for i in $(seq 0 31); do
  if [ -z "$struck" ]; then
    same_range "$WORK/disk.img" "$WORK/new.img" $((i * 65536)) 65536 && continue
    struck=$i
    for b in $(seq 0 127); do
      block_holds_one_of "$WORK/disk.img" $((i * 65536 + b * 512)) "$WORK/original.img" "$WORK/new.img" ||
        fail "block $b of the request the card went in holds neither its old nor its new data"
    done
  else
    same_range "$WORK/disk.img" "$WORK/original.img" $((i * 65536)) 65536 ||
      fail "request $i, after the one that failed ($struck), changed the image"
  fi
done
[ -n "$struck" ] && [ "$struck" -ge 1 ] ||
  fail "expected the card to go during the write, after its first request; it went at request ${struck:-none}"
same_range "$WORK/disk.img" "$WORK/original.img" $((2 * 1024 * 1024)) $((2 * 1024 * 1024)) ||
  fail "bytes beyond the write changed"

note "a client is killed in the middle of a long write"
# The whole 16 MB write takes the simulator a few tens of milliseconds, less than a busy machine
# may take to deliver the kill, so the client is not raced against it: the simulator is held
# (stopped) before the write is sent, which keeps the plugin inside the write's first exchange,
# and goes on only once the client is dead and reaped. The client has then gone, for certain,
# while one exchange was under way, and the plugin may complete that one and nothing more.
exchange=$((1024 * 1024))  # the frame's data limit (kMaxData in tools/wrpserve/serve_protocol.h)
size=$((32 * 1024 * 1024))
head -c "$size" /dev/zero >"$WORK/disk.img"
start_server disconnect disk="$WORK/disk.img" || fail "the server did not start"
child=$(simulator_pid)
kill -STOP "$child"
qemu-io -f raw "$URI" -c "write -P 0x5A 0 16M" >/dev/null 2>&1 &
writer=$!
STARTED_PIDS+=("$writer")
for _ in $(seq 1 1500); do grep -q "pwrite count=16777216" "$SERVER_LOG" && break; sleep 0.02; done
grep -q "pwrite count=16777216" "$SERVER_LOG" || { kill -CONT "$child"; fail "the 16 MB write never reached the plugin"; }
kill -9 "$writer"
wait "$writer" 2>/dev/null || true
kill -CONT "$child"
out=$(qemu-io -f raw -r "$URI" -c "read -P 0 $((size - 65536)) 65536" 2>&1) || fail "the server stopped serving: $out"
stop_server
grep -q "the client went away" "$SERVER_LOG" || fail "the plugin went on with the write of a client that had gone"
[ "$(head -c "$exchange" "$WORK/disk.img" | tr -d '\000\132' | wc -c)" -eq 0 ] ||
  fail "the written part holds bytes that are neither old nor new"
same_range "$WORK/disk.img" <(head -c "$size" /dev/zero) "$exchange" $((size - exchange)) ||
  fail "the write went on past the exchange under way when its client went (the image changed beyond its first $exchange bytes)"
echo "PASS"
