# Shared by the NBD export tests: a private work folder, nbdkit with the plugin on a Unix
# socket in it, and clean-up of every process a test started, whatever way the test ends.
# Sourced by tests/nbd/*_test.sh; WRP_PLUGIN names the built plugin.
set -euo pipefail

: "${WRP_PLUGIN:?WRP_PLUGIN must name the built nbdkit plugin}"
[ -f "$WRP_PLUGIN" ] || { echo "no plugin at $WRP_PLUGIN: build it with ./dev build" >&2; exit 1; }
WRPSIM=${WRP_WRPSIM:-$(dirname "$WRP_PLUGIN")/../wrpsim/wrpsim}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wrp-nbd.XXXXXX")
SERVER_PID=""
SERVER_LOG=""
URI=""
STARTED_PIDS=()

cleanup() {
  stop_server || true
  for pid in "${STARTED_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -n "$SERVER_LOG" ] && [ -f "$SERVER_LOG" ] && tail -n 20 "$SERVER_LOG" >&2; exit 1; }
note() { echo "-- $*"; }

# start_server NAME KEY=VALUE...: nbdkit in the foreground (in the background of this shell),
# its log in $WORK/NAME.log, ready when a client can connect; sets SERVER_PID, URI.
start_server() {
  local name=$1; shift
  local socket="$WORK/$name.sock"
  SERVER_LOG="$WORK/$name.log"
  rm -f "$socket"
  nbdkit -f -v --exit-with-parent -U "$socket" "$WRP_PLUGIN" "$@" >"$SERVER_LOG" 2>&1 &
  SERVER_PID=$!
  wait_for_server "$socket"
}

# wait_for_server SOCKET: until a client can connect to the server just started ($SERVER_PID);
# 1 when it ended first.
wait_for_server() {
  local socket=$1
  URI="nbd+unix:///?socket=$socket"
  # Discovery runs before the server listens; under the sanitizers it takes a while.
  for _ in $(seq 1 600); do
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then wait "$SERVER_PID" || true; SERVER_PID=""; return 1; fi
    [ -S "$socket" ] && nbdinfo --can connect "$URI" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nbdkit did not come up within 60 s"
}

# start_server_in_namespace NAME SETUP KEY=VALUE...: start_server, with nbdkit run in a mount
# namespace of its own (unshare -rm) after the shell commands SETUP ran in it (a small tmpfs
# mounted, say). Returns 2 when this machine cannot make such a namespace.
start_server_in_namespace() {
  local name=$1 setup=$2; shift 2
  unshare -rm true 2>/dev/null || return 2
  local socket="$WORK/$name.sock"
  SERVER_LOG="$WORK/$name.log"
  rm -f "$socket"
  unshare -rm bash -c "$setup"' && exec "$@"' namespace \
    nbdkit -f -v --exit-with-parent -U "$socket" "$WRP_PLUGIN" "$@" >"$SERVER_LOG" 2>&1 &
  SERVER_PID=$!
  wait_for_server "$socket"
}

# The simulator child of the running server, as the plugin logged it.
simulator_pid() { sed -n 's/.*started .* as process \([0-9][0-9]*\).*/\1/p' "$SERVER_LOG" | tail -n 1; }

# stop_server: SIGTERM, at most 20 s for nbdkit (and with it the simulator) to finish.
stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  local pid=$SERVER_PID
  SERVER_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# pattern BYTE COUNT: COUNT bytes of BYTE (hex) on standard output.
pattern() { head -c "$2" /dev/zero | tr '\000' "\\$(printf '%03o' "$1")"; }

# put FILE BYTE OFFSET COUNT: what a write of that pattern does to a local copy.
put() { pattern "$2" "$4" | dd of="$1" bs=64K seek="$3" oflag=seek_bytes conv=notrunc status=none; }

# same_range A B OFFSET COUNT: the two files agree on that byte range.
same_range() { cmp -s <(tail -c +$(($3 + 1)) "$1" | head -c "$4") <(tail -c +$(($3 + 1)) "$2" | head -c "$4"); }
