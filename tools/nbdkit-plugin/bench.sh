#!/usr/bin/env bash
# ./dev bench --nbd [--mb N] [--runs N]: throughput through NBD for an N MB image (64 by default),
# beside the references measured in the same run. Called by ./dev with the build folder first.
#   CD-ROM read, direct   wrpsim reads the medium in-process (no NBD)
#   CD-ROM read, NBD      nbdcopy of the export to nowhere
#   disk read / write     nbdcopy of a disk export to nowhere, and of a file onto it
#   file plugin rows      the same nbdcopy runs against nbdkit's own file plugin serving the same
#                         file: what NBD, nbdkit and the client cost without any simulator
# For each NBD run: the wall time seen by the client, the part of it the simulator spent on the
# requests (what a direct run would cost), the simulated time of the requests, and the share of
# the wall time spent in the exchange with the simulator outside the simulation (pipes, frames,
# the copies, waking the other process): the plugin's real time in the exchanges for the
# client's requests (the bring-up left out), less the simulator's time, over the wall time.
# Each row is the run with the median wall time of --runs runs (3). This is a benchmark, not a
# test: nothing here passes or fails on a speed.
set -euo pipefail

build=$1; shift
mb=64
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 1024 ] ||
            { echo "bench: --mb takes 1 to 1024" >&2; exit 2; }
          mb=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] && [ "$2" -le 25 ] ||
            { echo "bench: --runs takes 1 to 25" >&2; exit 2; }
          runs=$2; shift 2 ;;
    *) echo "bench: unknown option $1 (--nbd takes --mb N and --runs N)" >&2; exit 2 ;;
  esac
done

plugin=$build/tools/nbdkit-plugin/nbdkit-wrp2718-plugin.so
wrpsim=$build/tools/wrpsim/wrpsim
for program in "$plugin" "$wrpsim"; do
  [ -f "$program" ] || { echo "bench: $program is missing: build the default preset first (./dev build)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/wrp2718-bench.XXXXXX)
server=""
finish() {
  [ -z "$server" ] || { kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; } || true
  rm -rf "$work"
}
trap finish EXIT

bytes=$((mb * 1024 * 1024))
head -c "$bytes" /dev/urandom >"$work/medium.iso"  # any 2048-byte sectors make a disc
cp "$work/medium.iso" "$work/disk.img"  # data to read: a sparse image would be skipped by nbdcopy
truncate -s "$bytes" "$work/reference.img"

now() { date +%s.%N; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%8.1f", b / 1048576 / s; else printf "%8s", "-" }'; }
# row LABEL WALL SIMULATOR SIMULATED EXCHANGE RATIOS: seconds each (empty: not measured), the
# exchange's share of the wall time, and the ratios as ratio_of prints them.
row() {
  local share=""
  [ -z "$5" ] || share=$(awk -v e="$5" -v s="$3" -v w="$2" 'BEGIN { printf "%5.1f %%", 100 * (e - s) / w }')
  printf "%-24s %8.3f s %s MB/s  %8s s %s MB/s  %s MB/s  %8s  %s\n" "$1" "$2" "$(rate "$bytes" "$2")" \
    "${3:+$(printf %.3f "$3")}" "$(rate "$bytes" "${3:-0}")" "$(rate "$bytes" "${4:-0}")" "$share" "${6:-}"
}
# ratio_of WALL REFERENCE-WALL NAME: the throughput over the reference's, "0.93 of NAME".
ratio_of() { awk -v w="$1" -v r="$2" -v n="$3" 'BEGIN { printf "%.2f of %s", r / w, n }'; }
stat_of() { tr ' ' '\n' <"$work/stats" | sed -n "s/^$1=//p"; }

# serve_and_copy PLUGIN KEY=VALUE... -- CLIENT...: one server, one client run against it; prints
# "wall simulator simulated exchange" (the last three empty for a plugin that keeps no stats).
serve_and_copy() {
  local keys=()
  while [ "$1" != -- ]; do keys+=("$1"); shift; done
  shift
  rm -f "$work/nbd.sock" "$work/stats"
  nbdkit -f --exit-with-parent -U "$work/nbd.sock" "${keys[@]}" 2>"$work/log" &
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
  local wall
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  if [ -f "$work/stats" ]; then
    echo "$wall $(stat_of simulator_seconds) $(stat_of simulated_seconds) $(stat_of exchange_seconds)"
  else
    echo "$wall"
  fi
}

# median_of COMMAND...: the command's output line with the median first field over the runs.
median_of() {
  local i
  for i in $(seq 1 "$runs"); do "$@"; done | sort -n -k1,1 | sed -n "$(((runs + 1) / 2))p"
}

direct_once() {
  "$wrpsim" --image "$work/medium.iso" --json-file "$work/direct.json" --force -q >/dev/null
  local real virtual
  real=$(grep -o '"real_seconds": *[0-9.e+-]*' "$work/direct.json" | head -1 | sed 's/.*: *//')
  virtual=$(grep -o '"virtual_seconds": *[0-9.e+-]*' "$work/direct.json" | head -1 | sed 's/.*: *//')
  echo "$real $real $virtual"
}

echo "Through the driver, $mb MB each (default tuned PC, the mode discovery chose), median of $runs runs:"
printf "%-24s %21s  %21s  %13s  %8s  %s\n" "" "client (wall time)" "in the simulator" "simulated" "exchange" \
  "ratio"

read -r d_wall d_sim d_virt <<<"$(median_of direct_once)"
row "CD-ROM read, direct" "$d_wall" "$d_sim" "$d_virt" ""

read -r f_cd <<<"$(median_of serve_and_copy file "$work/medium.iso" -- nbdcopy URI null:)"
read -r w s v e <<<"$(median_of serve_and_copy "$plugin" image="$work/medium.iso" stats="$work/stats" -- \
  nbdcopy URI null:)"
row "CD-ROM read, NBD" "$w" "$s" "$v" "$e" "$(ratio_of "$w" "$d_wall" direct), $(ratio_of "$w" "$f_cd" "file plugin")"
row "  file plugin, the ISO" "$f_cd" "" "" ""

read -r f_read <<<"$(median_of serve_and_copy file "$work/disk.img" -- nbdcopy URI null:)"
read -r w s v e <<<"$(median_of serve_and_copy "$plugin" disk="$work/disk.img" stats="$work/stats" -- \
  nbdcopy URI null:)"
row "disk read, NBD" "$w" "$s" "$v" "$e" "$(ratio_of "$w" "$f_read" "file plugin")"
row "  file plugin, the image" "$f_read" "" "" ""

truncate -s 0 "$work/disk.img"  # the writes below fill a zeroed image
truncate -s "$bytes" "$work/disk.img"
read -r f_write <<<"$(median_of serve_and_copy file "$work/reference.img" -- nbdcopy "$work/medium.iso" URI)"
read -r w s v e <<<"$(median_of serve_and_copy "$plugin" disk="$work/disk.img" stats="$work/stats" -- \
  nbdcopy "$work/medium.iso" URI)"
row "disk write, NBD" "$w" "$s" "$v" "$e" "$(ratio_of "$w" "$f_write" "file plugin")"
row "  file plugin, the image" "$f_write" "" "" ""
cmp -s "$work/disk.img" "$work/medium.iso" ||
  { echo "bench: the disk image does not hold what was written" >&2; exit 1; }
cmp -s "$work/reference.img" "$work/medium.iso" ||
  { echo "bench: the file plugin's image does not hold what was written" >&2; exit 1; }
echo
echo "exchange: the share of the client's wall time spent passing requests and data between the"
echo "plugin and the simulator outside the simulation itself (the plugin's time in exchanges less"
echo "the simulator's, over the wall time); ratio: throughput over that of the"
echo "row named (direct: wrpsim reading the same medium in-process, with its SHA-256; file plugin:"
echo "nbdkit's own file plugin serving the same file to the same client in this run)."
