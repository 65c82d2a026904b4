#!/usr/bin/env bash
# Makes the README's pictures with the project's own commands:
#   docs/tuning-chart.png  wrpsim --tuning-svg, rendered by rsvg-convert
#   docs/timeline.png      wrpsim --timeline, one READ(10) request shown by GTKWave under Xvfb
# Needs a built tree (./dev build) and, for the timeline only, gtkwave and xvfb (apt install gtkwave xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/default/tools/wrpsim/wrpsim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" -q --blocks 64 --tuning-svg "$work/tuning.svg" --timeline "$work/run.vcd" --trace "$work/run.txt" >/dev/null
rsvg-convert "$work/tuning.svg" -o docs/tuning-chart.png

# The second READ(10) of the run, from its start marker to its end marker (microseconds in the trace).
read -r from to < <(awk '/==== request READ\(10\)/ { n++; if (n == 2) from = $1 }
                         /==== end of READ\(10\)/ { m++; if (m == 2) { print int(from * 1000), int($1 * 1000) + 20000; exit } }' "$work/run.txt")
cat > "$work/shot.tcl" <<TCL
gtkwave::setFromEntry $from
gtkwave::setToEntry $to
gtkwave::/Time/Zoom/Zoom_Full
update
gtkwave::/File/Grab_To_File $PWD/docs/timeline.png
gtkwave::/File/Quit
TCL
(cd "$work" && xvfb-run -a -s "-screen 0 1600x900x24" gtkwave --rcvar 'hide_sst 1' --rcvar 'splash_disable 1' \
   -S shot.tcl run.vcd run.vcd.gtkw >/dev/null)
echo "docs/tuning-chart.png, docs/timeline.png written"
