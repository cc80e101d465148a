#!/bin/sh
# The setup window left open on hello, beside the baseline of an empty Qt window running one
# QPropertyAnimation, on a private Xvfb: the average CPU of each over SECONDS (default 60) as
# pidstat reports it. Target: the setup window below 1 % of a core.
#   bench/Views/setup-idle.sh [BUILD_DIR] [SECONDS]
set -eu
build=${1:-build}
seconds=${2:-60}
work=$(mktemp -d)
trap 'kill $ui $base $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
until [ -s "$work/display" ]; do sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
echo '{"setupStep":"screenRecording","screenRecording":"denied","accessibility":"denied"}' > "$work/hello.jsonl"
"$build/tools/devtool/morlane-devtool" ui --window setup --state "$work/hello.jsonl" --step-ms 3600000 >/dev/null 2>&1 &
ui=$!
"$build/bench/Views/morlane_qt_idle_baseline" >/dev/null 2>&1 &
base=$!
sleep 3
pidstat -u -p "$ui" "$seconds" 1 | awk -v who="setup window" '/^Average/ {print who ": " $8 " % of a core"}' &
pidstat -u -p "$base" "$seconds" 1 | awk -v who="Qt baseline " '/^Average/ {print who ": " $8 " % of a core"}'
wait
