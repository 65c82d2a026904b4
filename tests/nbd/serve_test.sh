#!/usr/bin/env bash
# ./dev serve as a user meets it (tools/nbdkit-plugin/serve.sh with the built plugin):
#  - a bad option prints the usage only; --socket never deletes a file that is not a socket;
#  - a port another server holds ends with nbdkit's reason and a failure, not that server's export;
#  - --tls-psk requires the key: a client with it is served, one without is not;
#  - a simulator child that died between requests: a new client is refused and the log says why;
#  - a disk image that is not whole blocks is warned about.
. "$(dirname "$0")/lib.sh"
SERVE=$(cd "$(dirname "$0")/../../tools/nbdkit-plugin" && pwd)/serve.sh
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# serve_bg NAME ARGS...: serve.sh in the background, its output in $WORK/NAME.out; waits until
# it says it serves (returns 0) or ends (returns 1).
serve_bg() {
  local name=$1; shift
  bash "$SERVE" "$WRP_PLUGIN" "$@" >"$WORK/$name.out" 2>&1 &
  SERVE_PID=$!
  STARTED_PIDS+=("$SERVE_PID")
  for _ in $(seq 1 600); do
    grep -q "^Serving target 0" "$WORK/$name.out" && return 0
    kill -0 "$SERVE_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  fail "serve.sh did not come up within 60 s"
}
stop_serve() { kill -TERM "$SERVE_PID" 2>/dev/null || true; wait "$SERVE_PID" 2>/dev/null || true; }

mkdir "$WORK/files"
head -c 300000 /dev/urandom >"$WORK/files/random.bin"
xorriso -as mkisofs -quiet -o "$WORK/disc.iso" "$WORK/files" 2>/dev/null

note "a bad option: the usage, nothing else"
bash "$SERVE" "$WRP_PLUGIN" --bogus >"$WORK/out" 2>&1 && fail "--bogus was accepted"
grep -q "^serve: unknown option --bogus" "$WORK/out" || fail "no word about the option: $(cat "$WORK/out")"
grep -q "^usage: ./dev serve" "$WORK/out" || fail "no usage: $(cat "$WORK/out")"
grep -qE "set -|pipefail|^#" "$WORK/out" && fail "lines of the script were printed: $(cat "$WORK/out")"

note "--socket naming a file that is not a socket"
echo "precious" >"$WORK/notes.txt"
bash "$SERVE" "$WRP_PLUGIN" --socket "$WORK/notes.txt" --image "$WORK/disc.iso" >"$WORK/out" 2>&1 &&
  fail "a regular file was taken as the socket"
grep -q "not a socket" "$WORK/out" || fail "no reason given: $(cat "$WORK/out")"
[ "$(cat "$WORK/notes.txt")" = precious ] || fail "the file was deleted or changed"

note "a port another server holds"
port=$(free_port)
nbdkit -f --exit-with-parent -i 127.0.0.1 -p "$port" memory 1M >"$WORK/other.log" 2>&1 &
other=$!
STARTED_PIDS+=("$other")
for _ in $(seq 1 100); do nbdinfo --can connect "nbd://127.0.0.1:$port" 2>/dev/null && break; sleep 0.1; done
timeout 120 bash "$SERVE" "$WRP_PLUGIN" --port "$port" --image "$WORK/disc.iso" >"$WORK/out" 2>&1 &&
  fail "serve.sh reported success on a port another server holds: $(cat "$WORK/out")"
grep -q "Serving target 0" "$WORK/out" && fail "the other server's export was reported: $(cat "$WORK/out")"
grep -qi "address already in use" "$WORK/out" || fail "nbdkit's reason is missing: $(cat "$WORK/out")"
kill "$other"

note "TLS with a pre-shared key"
printf 'tester:%s\n' "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$WORK/keys.psk"
port=$(free_port)
serve_bg tls --port "$port" --tls-psk "$WORK/keys.psk" --image "$WORK/disc.iso" || fail "did not serve: $(cat "$WORK/tls.out")"
grep -q "clients need the key" "$WORK/tls.out" || fail "the banner does not say how it is protected"
grep -q "qemu-img convert" "$WORK/tls.out" && fail "the banner shows a qemu command that cannot work with TLS"
[ "$(nbdinfo --size "nbds://tester@127.0.0.1:$port/?tls-psk-file=$WORK/keys.psk")" = "$(stat -c %s "$WORK/disc.iso")" ] ||
  fail "a client with the key was not served"
timeout 30 nbdinfo --size "nbd://127.0.0.1:$port" >/dev/null 2>&1 && fail "a client without the key was served"
stop_serve

note "the simulator dies between requests"
start_server died image="$WORK/disc.iso" || fail "the server did not start"
kill -9 "$(simulator_pid)"
sleep 0.5
timeout 30 nbdinfo --size "$URI" >/dev/null 2>&1 && fail "a new client was served without a simulator"
grep -q "the simulated PC stopped: the simulator went away: process [0-9]* was killed by signal 9" "$SERVER_LOG" ||
  fail "the log does not say why the client was refused"
stop_server

note "a disk image that is not whole blocks"
head -c $((1024 * 1024 + 100)) /dev/urandom >"$WORK/odd.img"
start_server odd disk="$WORK/odd.img" read-only=true || fail "the server did not start"
grep -q "the last 100 bytes are not part of the medium" "$SERVER_LOG" || fail "the trailing bytes were not warned about"
stop_server
echo "PASS"
