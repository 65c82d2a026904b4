#!/usr/bin/env bash
# ./dev serve: target 0 of the simulated PC as an NBD export, served by nbdkit with the plugin
# until Ctrl-C. Called by ./dev with the plugin's path first; the usage is below.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: ./dev serve [--socket PATH | --port N [--tls-psk FILE]] [-v] [MACHINE OPTIONS]
  --socket PATH    Unix socket to listen on (default: a fresh one in a folder only you can open)
  --port N         listen on 127.0.0.1:N instead. Plain TCP has no authentication: every local
                   user can read and write the medium; give --tls-psk to require a key
  --tls-psk FILE   nbdkit's TLS with pre-shared keys (lines "USER:HEXKEY", psktool's format);
                   clients need the key too: nbds://USER@127.0.0.1:N/?tls-psk-file=FILE
  -v               nbdkit's verbose log (every request)
  --machine FILE, --image ISO, --disk IMAGE, --read-only, --mode pio16|pio32|mmio, --noint,
  --options TEXT, --request-kb N: the machine and the driver, as for ./dev run
EOF
  exit 2
}

plugin=$1; shift
socket="" port="" psk="" verbose=() keys=()
value() { [ $# -ge 2 ] || { echo "serve: $1 needs a value" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --socket) value "$@"; socket=$2; shift 2 ;;
    --port) value "$@"; port=$2; shift 2
      [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
        { echo "serve: bad port $port" >&2; exit 2; } ;;
    --tls-psk) value "$@"; psk=$2; shift 2 ;;
    -v|--verbose) verbose=(-v); shift ;;
    --machine|--image|--disk|--mode|--options|--request-kb) value "$@"; keys+=("${1#--}=$2"); shift 2 ;;
    --read-only|--noint) keys+=("${1#--}=true"); shift ;;
    -h|--help) usage ;;
    *) echo "serve: unknown option $1" >&2; usage ;;
  esac
done
[ -z "$socket" ] || [ -z "$port" ] || { echo "serve: give --socket or --port, not both" >&2; exit 2; }

tls=() user=""
if [ -n "$psk" ]; then
  [ -f "$psk" ] && [ -r "$psk" ] || { echo "serve: --tls-psk $psk: not a readable file" >&2; exit 2; }
  user=$(sed -n '1s/:.*//p' "$psk")
  [[ "$user" =~ ^[A-Za-z0-9_.-]+$ ]] ||
    { echo "serve: --tls-psk $psk: the first line is not USER:HEXKEY (psktool -u USER -p $psk makes one)" >&2; exit 2; }
  psk=$(realpath "$psk")
  tls=(--tls=require "--tls-psk=$psk")
fi

# A folder of our own (0700) for nbdkit's pid file, and the default socket.
folder=$(mktemp -d /tmp/wrp2718-nbd.XXXXXX)
pidfile=$folder/nbdkit.pid
remove_socket=""
if [ -n "$port" ]; then
  listen=(-i 127.0.0.1 -p "$port")
  if [ -n "$psk" ]; then uri="nbds://$user@127.0.0.1:$port/?tls-psk-file=$psk"; else uri="nbd://127.0.0.1:$port"; fi
else
  if [ -z "$socket" ]; then socket=$folder/nbd.sock; fi
  # Only a stale socket is replaced: never another file, never a socket a server listens on.
  if [ -e "$socket" ] || [ -L "$socket" ]; then
    if [ ! -S "$socket" ] || [ -L "$socket" ]; then
      echo "serve: --socket $socket: a file that is not a socket is there; name a new path" >&2; rm -rf "$folder"; exit 2
    fi
    if nbdinfo --can connect "nbd+unix:///?socket=$socket" 2>/dev/null; then
      echo "serve: --socket $socket: a server already listens there" >&2; rm -rf "$folder"; exit 2
    fi
    rm -f "$socket"
  fi
  remove_socket=1
  listen=(-U "$socket")
  if [ -n "$psk" ]; then uri="nbds+unix://$user@/?socket=$socket&tls-psk-file=$psk"; else uri="nbd+unix:///?socket=$socket"; fi
fi

nbdkit -f --exit-with-parent -P "$pidfile" "${verbose[@]}" "${tls[@]}" "${listen[@]}" "$plugin" "${keys[@]}" &
server=$!
stop() { kill -TERM "$server" 2>/dev/null || true; }
trap stop INT TERM
finish() { [ -z "$remove_socket" ] || rm -f "$socket"; rm -rf "$folder"; }
trap finish EXIT

# nbdkit writes its pid file once its own socket listens (so a client that connects reaches it,
# not another server on the same port); discovery runs before it answers.
ready=""
for _ in $(seq 1 1200); do
  kill -0 "$server" 2>/dev/null || break
  if [ "$(cat "$pidfile" 2>/dev/null)" = "$server" ] && nbdinfo --can connect "$uri" 2>/dev/null; then ready=1; break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  stop
  status=0
  wait "$server" 2>/dev/null || status=$?
  echo "serve: the server did not start (nbdkit's reason is above; exit status $status)" >&2
  exit 1
fi

size=$(nbdinfo --size "$uri")
mode=writable
nbdinfo --is read-only "$uri" && mode=read-only
access="only you can reach it (the socket's folder is yours)"
[ -z "$port" ] || access="every local user can reach it (plain TCP, no authentication)"
[ -z "$psk" ] || access="clients need the key in $psk (TLS with a pre-shared key)"
cat <<EOF
Serving target 0 of the simulated PC through the WRP2718 driver: $size bytes, $mode; $access.

  $uri

What the export is:            nbdinfo '$uri'
The whole medium into a file:  nbdcopy '$uri' copy.img
EOF
if [ -n "$psk" ]; then
  # qemu takes TLS credentials as an object, not in the URI.
  cat <<EOF
qemu's tools take the key as an object: --object tls-creds-psk,id=tls0,endpoint=client,dir=FOLDER,username=$user
  (FOLDER holding the key file as keys.psk) and tls-creds=tls0 in the NBD options.
EOF
else
  cat <<EOF
The same through qemu:         qemu-img convert -f raw -O raw '$uri' copy.img
One block, shown:              qemu-io -f raw -r '$uri' -c 'read -v 0 512'
As a kernel block device (mount it, -o ro for a CD; fsck it; qemu-nbd -d /dev/nbd0 releases it):
  sudo modprobe nbd && sudo qemu-nbd -c /dev/nbd0 -f raw '$uri'
EOF
fi
printf '\nCtrl-C stops the server.\n'

# wait returns early when a signal's trap runs: go on until nbdkit has really finished.
status=0
while kill -0 "$server" 2>/dev/null; do status=0; wait "$server" || status=$?; done
echo "serve: stopped"
exit "$status"
