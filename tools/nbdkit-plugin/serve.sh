#!/usr/bin/env bash
# ./dev serve [--socket PATH | --port N] [-v] [MACHINE OPTIONS]: target 0 of the simulated PC
# as an NBD export, served by nbdkit with the plugin until Ctrl-C. Called by ./dev with the
# plugin's path first.
#   --socket PATH   Unix socket to listen on (default: a fresh one under /tmp)
#   --port N        listen on 127.0.0.1:N instead
#   -v              nbdkit's verbose log (every request)
#   --machine FILE, --image ISO, --disk IMAGE, --read-only, --mode pio16|pio32|mmio, --noint,
#   --options TEXT, --request-kb N: the machine and the driver, as for ./dev run
#   --adapter N     on a machine with a card in each socket, serve that adapter's target 0
set -euo pipefail

plugin=$1; shift
socket="" port="" verbose=() keys=()
usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
value() { [ $# -ge 2 ] || { echo "serve: $1 needs a value" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --socket) value "$@"; socket=$2; shift 2 ;;
    --port) value "$@"; port=$2; shift 2
      [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
        { echo "serve: bad port $port" >&2; exit 2; } ;;
    -v|--verbose) verbose=(-v); shift ;;
    --machine|--image|--disk|--mode|--options|--request-kb|--adapter) value "$@"; keys+=("${1#--}=$2"); shift 2 ;;
    --read-only|--noint) keys+=("${1#--}=true"); shift ;;
    -h|--help) usage ;;
    *) echo "serve: unknown option $1" >&2; usage ;;
  esac
done

folder=""
if [ -n "$port" ]; then
  listen=(-i 127.0.0.1 -p "$port")
  uri="nbd://127.0.0.1:$port"
else
  if [ -z "$socket" ]; then folder=$(mktemp -d /tmp/wrp2718-nbd.XXXXXX); socket=$folder/nbd.sock; fi
  rm -f "$socket"
  listen=(-U "$socket")
  uri="nbd+unix:///?socket=$socket"
fi

nbdkit -f --exit-with-parent "${verbose[@]}" "${listen[@]}" "$plugin" "${keys[@]}" &
server=$!
stop() { kill -TERM "$server" 2>/dev/null || true; }
trap stop INT TERM
finish() { [ -z "$folder" ] || rm -rf "$folder"; [ -n "$port" ] || rm -f "$socket"; }
trap finish EXIT

# Discovery runs before nbdkit listens.
ready=""
for _ in $(seq 1 1200); do
  kill -0 "$server" 2>/dev/null || break
  if nbdinfo --can connect "$uri" 2>/dev/null; then ready=1; break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  stop
  wait "$server" 2>/dev/null || true
  echo "serve: the server did not start (see the messages above)" >&2
  exit 1
fi

size=$(nbdinfo --size "$uri")
mode=writable
nbdinfo --is read-only "$uri" && mode=read-only
cat <<EOF
Serving target 0 of the simulated PC through the WRP2718 driver: $size bytes, $mode.

  $uri

What the export is:            nbdinfo '$uri'
The whole medium into a file:  nbdcopy '$uri' copy.img
The same through qemu:         qemu-img convert -f raw -O raw '$uri' copy.img
One block, shown:              qemu-io -f raw -r '$uri' -c 'read -v 0 512'
As a kernel block device (mount it, -o ro for a CD; fsck it; qemu-nbd -d /dev/nbd0 releases it):
  sudo modprobe nbd && sudo qemu-nbd -c /dev/nbd0 -f raw '$uri'

Ctrl-C stops the server.
EOF

# wait returns early when a signal's trap runs: go on until nbdkit has really finished.
status=0
while kill -0 "$server" 2>/dev/null; do status=0; wait "$server" || status=$?; done
echo "serve: stopped"
exit "$status"
