#!/usr/bin/env bash
# Runs the focus benchmarks on a private desktop: an Xvfb, a private accessibility bus with its
# registry and the GTK focus fixture, then times the same queries through pyatspi for comparison.
# Usage: bench/Focus/run.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
fixture="$here/../../tests/RemoteHost/Focus/data/focus_fixture.py"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$display_file")
rm -f "$display_file"

address_file=$(mktemp)
dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf --nofork --print-address=1 >"$address_file" &
pids+=($!)
for _ in $(seq 100); do [[ -s $address_file ]] && break; sleep 0.05; done
export AT_SPI_BUS_ADDRESS=$(head -n 1 "$address_file")
rm -f "$address_file"
/usr/libexec/at-spi2-registryd &
pids+=($!)
sleep 0.5
/usr/bin/python3 "$fixture" focus &
fixture_pid=$!
pids+=($fixture_pid)
for _ in $(seq 100); do
  id=$(xdotool search --onlyvisible --name '^morlane-focus-fixture$' 2>/dev/null | head -n 1) && [[ -n $id ]] && break
  sleep 0.1
done
xdotool windowfocus --sync "$id"
sleep 0.5

MORLANE_FROZEN_PID=$fixture_pid "$build/bench/Focus/morlane_focus_bench" "${@:2}"

# The same calls through pyatspi (per call, microseconds).
/usr/bin/python3 - <<'PY'
import time
import pyatspi

desktop = pyatspi.Registry.getDesktop(0)
window = next(w for app in desktop for w in app if w.getState().contains(pyatspi.STATE_ACTIVE))
def find(e):
    if e.getState().contains(pyatspi.STATE_FOCUSED):
        return e
    for c in e:
        f = find(c)
        if f is not None:
            return f
focused = find(window)
for name, call in (("role", lambda: focused.getRole()),
                   ("states", lambda: focused.getState()),
                   ("extents", lambda: focused.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)),
                   ("focused", lambda: find(window))):
    n = 2000 if name != "focused" else 200
    start = time.perf_counter()
    for _ in range(n):
        call()
    print(f"pyatspi {name}: {(time.perf_counter() - start) / n * 1e6:.1f} us/call")
PY
