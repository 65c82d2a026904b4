#!/usr/bin/env bash
# ./dev bench --nbd [--mb N]: throughput through NBD for an N MB image (64 by default), beside
# the direct figures. Called by ./dev with the build folder first.
#   CD-ROM read, direct   wrpsim reads the medium in-process (no NBD)
#   CD-ROM read, NBD      nbdcopy of the export to nowhere
#   disk read / write     nbdcopy of a disk export to nowhere, and of a file onto it
# For each NBD run: the wall time seen by the client, the part of it the simulator spent on the
# requests (what a direct run would cost), and the simulated time of the requests. This is a
# benchmark, not a test: nothing here passes or fails on a speed.
set -euo pipefail

build=$1; shift
mb=64
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 1024 ] ||
            { echo "bench: --mb takes 1 to 1024" >&2; exit 2; }
          mb=$2; shift 2 ;;
    *) echo "bench: unknown option $1 (--nbd takes --mb N)" >&2; exit 2 ;;
  esac
done

plugin=$build/tools/nbdkit-plugin/nbdkit-wrp2718-plugin.so
wrpsim=$build/tools/wrpsim/wrpsim
work=$(mktemp -d /tmp/wrp2718-bench.XXXXXX)
server=""
finish() {
  [ -z "$server" ] || { kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; } || true
  rm -rf "$work"
}
trap finish EXIT

bytes=$((mb * 1024 * 1024))
head -c "$bytes" /dev/urandom >"$work/medium.iso"  # any 2048-byte sectors make a disc
truncate -s "$bytes" "$work/disk.img"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%8.1f", b / 1048576 / s; else printf "%8s", "-" }'; }
row() {  # label, wall seconds, simulator seconds, simulated seconds
  printf "%-22s %8.3f s %s MB/s   %8.3f s %s MB/s   %s MB/s\n" "$1" "$2" "$(rate "$bytes" "$2")" "$3" \
    "$(rate "$bytes" "$3")" "$(rate "$bytes" "$4")"
}
stat_of() { tr ' ' '\n' <"$work/stats" | sed -n "s/^$1=//p"; }

# nbd_run LABEL KEY=VALUE -- CLIENT...: one server, one client run against it, one row.
nbd_run() {
  local label=$1; shift
  local keys=()
  while [ "$1" != -- ]; do keys+=("$1"); shift; done
  shift
  rm -f "$work/nbd.sock" "$work/stats"
  nbdkit -f --exit-with-parent -U "$work/nbd.sock" "$plugin" "${keys[@]}" stats="$work/stats" 2>"$work/log" &
  server=$!
  for _ in $(seq 1 1200); do
    nbdinfo --can connect "nbd+unix:///?socket=$work/nbd.sock" 2>/dev/null && break
    kill -0 "$server" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
    sleep 0.1
  done
  local uri="nbd+unix:///?socket=$work/nbd.sock" start end
  start=$(now)
  "${@//URI/$uri}"
  end=$(now)
  kill -TERM "$server"; wait "$server" || true; server=""
  row "$label" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$(stat_of simulator_seconds)" \
    "$(stat_of simulated_seconds)"
}

echo "Through the driver, $mb MB each (default tuned PC, the mode discovery chose):"
printf "%-22s %21s   %21s   %s\n" "" "client (wall time)" "in the simulator" "simulated"

"$wrpsim" --image "$work/medium.iso" --json-file "$work/direct.json" -q >/dev/null
direct_real=$(grep -o '"real_seconds": *[0-9.e+-]*' "$work/direct.json" | head -1 | sed 's/.*: *//')
direct_virtual=$(grep -o '"virtual_seconds": *[0-9.e+-]*' "$work/direct.json" | head -1 | sed 's/.*: *//')
row "CD-ROM read, direct" "$direct_real" "$direct_real" "$direct_virtual"

nbd_run "CD-ROM read, NBD" image="$work/medium.iso" -- nbdcopy URI null:
nbd_run "disk read, NBD" disk="$work/disk.img" -- nbdcopy URI null:
nbd_run "disk write, NBD" disk="$work/disk.img" -- nbdcopy "$work/medium.iso" URI
cmp -s "$work/disk.img" "$work/medium.iso" ||
  { echo "bench: the disk image does not hold what was written" >&2; exit 1; }
