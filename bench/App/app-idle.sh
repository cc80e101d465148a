#!/bin/sh
# The application at rest and under popover traffic, beside a bare Qt tray application, on a
# private Xvfb with openbox and trayer (run under scripts/with-services for the session bus):
#   1. idle, pairing put off, no window and the popover closed: average CPU over SECONDS (default 60) as pidstat reports
#      it (target: at most 0.5 % of one core), and each program's resident and private dirty memory;
#   2. 200 popover open/close cycles by xdotool clicks on the docked icon: the growth of the
#      application's private dirty memory (target: at most 2 MB).
#   scripts/with-services bench/App/app-idle.sh [BUILD_DIR] [SECONDS]
set -eu
build=${1:-build}
seconds=${2:-60}
work=$(mktemp -d)
app= base= tray= wm=
trap 'kill $app $base $tray $wm $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
until [ -s "$work/display" ]; do sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
openbox >/dev/null 2>&1 &
wm=$!
trayer --edge top --align right --widthtype request --height 22 >/dev/null 2>&1 &
tray=$!
mkdir -m 700 "$work/run"
# Pairing put off: a login launch then opens no window, so nothing but the tray item is up.
mkdir -p "$work/config/tavrel"
echo '{"setupPairingDeferred": true}' > "$work/config/tavrel/Quillbox.json"
XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  "$build/bin/morlane" --autostart >/dev/null 2>&1 &
app=$!
"$build/bench/App/morlane_qt_tray_baseline" >/dev/null 2>&1 &
base=$!
# The docked icon: a window named Morlane inside trayer's panel.
icon=
for _ in $(seq 100); do
  icon=$(xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ {p=1} p && /"Morlane": \("morlane" "Morlane"\)/ {print; exit}')
  [ -n "$icon" ] && break
  sleep 0.2
done
[ -n "$icon" ] || { echo "the icon did not dock" >&2; exit 1; }
# Its middle on the screen, from "WxH+x+y  +X+Y".
set -- $(echo "$icon" | awk '{for (i = 1; i < NF; i++) if ($i ~ /^[0-9]+x[0-9]+[+-]/) {split($i, s, /[x+-]/); split($(i+1), a, "+"); print a[2] + int(s[1] / 2), a[3] + int(s[2] / 2); exit}}')
x=$1 y=$2
sleep 3
memory() { awk -v who="$2" '/^Rss:/ {r=$2} /^Private_Dirty:/ {d=$2} END {printf "%s: %.1f MB resident, %.1f MB private dirty\n", who, r/1024, d/1024}' "/proc/$1/smaps_rollup"; }
memory "$app" "morlane     "
memory "$base" "Qt baseline "
pidstat -u -p "$app" "$seconds" 1 | awk '/^Average/ {print "morlane      idle: " $8 " % of a core"}' &
reading=$!
pidstat -u -p "$base" "$seconds" 1 | awk '/^Average/ {print "Qt baseline  idle: " $8 " % of a core"}'
wait "$reading"
dirty() { awk '/^Private_Dirty:/ {print $2}' "/proc/$app/smaps_rollup"; }
before=$(dirty)
for _ in $(seq 200); do
  xdotool mousemove "$x" "$y" click 1
  sleep 0.15
  xdotool mousemove "$x" "$y" click 1
  sleep 0.35
done
after=$(dirty)
awk -v b="$before" -v a="$after" 'BEGIN {printf "morlane private dirty after 200 popover cycles: %+.1f MB (%d kB -> %d kB)\n", (a - b) / 1024, b, a}'
