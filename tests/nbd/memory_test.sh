#!/usr/bin/env bash
# The server's memory stays flat however many requests it serves: the simulator's resident
# size after N requests and after 10 x N more is the same within a small margin (a record kept
# per request, about 1 KB for a 64 KB write, would add megabytes).
. "$(dirname "$0")/lib.sh"

# Under AddressSanitizer freed memory waits in a quarantine (256 MB) before it is reused, and the
# quarantine's fill counts as resident: none keeps the measure on the server's own records. (Even
# 1 MB is still filling after the first 400 requests of a server that frees little per request.)
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
PYTHON=/usr/bin/python3  # Debian's, which has the libnbd bindings
head -c $((16 * 1024 * 1024)) /dev/zero >"$WORK/disk.img"
start_server memory disk="$WORK/disk.img" || fail "the server did not start"
child=$(simulator_pid)
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$child/status"; }  # KiB
requests() {  # COUNT: 64 KiB writes and reads, alternating, over the whole disk
  "$PYTHON" - "$URI" "$1" <<'EOF'
import sys, nbd
h = nbd.NBD()
h.connect_uri(sys.argv[1])
data = bytes(range(256)) * 256
for i in range(int(sys.argv[2])):
    offset = (i * 65536) % h.get_size()
    if i % 2:
        h.pread(65536, offset)
    else:
        h.pwrite(data, offset)
h.shutdown()
EOF
}
n=400
requests "$n" || fail "the first $n requests failed"
after_n=$(rss)
requests $((10 * n)) || fail "the next $((10 * n)) requests failed"
after_11n=$(rss)
note "resident: ${after_n} KiB after $n requests, ${after_11n} KiB after $((11 * n))"
[ $((after_11n - after_n)) -le 1024 ] || fail "the server grew by $((after_11n - after_n)) KiB over $((10 * n)) requests"
stop_server
echo "PASS"
