#!/bin/sh
# The application's side of the watchdog files, measured on a live process for 60 s each:
#   - how often "host.json" is replaced (renames into the folder, counted by inotifywait): idle, and
#     with the privacy curtain's flag up;
#   - that every write of it (openat, write, rename: strace -f -T) runs on the writer thread, never
#     on the main thread, and how long the rename takes;
#   - the processor time of the hang watchdog's thread "morlane-hang" (/proc/PID/task/TID/schedstat,
#     to the nanosecond).
# The process is `morlane-devtool watchdog hang --block 0 --then 60`: the real reporter and hang
# watchdog on a Qt main loop that answers.
#
#   bench/Watchdog/host-record.sh [BUILD_DIR]
set -eu
build=${1:-build}
devtool=$build/tools/devtool/morlane-devtool
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

renames() {  # renames of host.json in 60 s with the given flag
    folder=$work/$1
    mkdir -p "$folder"
    "$devtool" watchdog hang "--$1" --block 0 --then 62 --folder "$folder" >"$work/$1.out" 2>&1 &
    pid=$!
    inotifywait -q -m -e moved_to --format '%f' "$folder" >"$work/$1.events" 2>/dev/null &
    watcher=$!
    sleep 60
    kill "$watcher"
    wait "$pid" || true
    echo "$1: $(grep -c '^host.json$' "$work/$1.events") renames of host.json in 60 s"
}

renames recovery
renames curtain

# Writes under strace: which thread wrote host.json, and the rename's time.
folder=$work/strace
mkdir -p "$folder"
strace -f -T -e trace=openat,write,rename,renameat,renameat2 -o "$work/strace.log" \
    "$devtool" watchdog hang --curtain --block 0 --then 20 --folder "$folder" >"$work/strace.out" 2>&1 || true
main=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$work/strace.out" | head -1)
echo "strace: main thread $main"
grep -E 'rename.*host.json' "$work/strace.log" | awk -v main="$main" '
    { n++; if ($1 == main) onMain++; t = $NF; gsub(/[<>]/, "", t); if (t + 0 > max) max = t + 0; sum += t }
    END { printf "strace: %d renames of host.json, %d on the main thread, mean %.3f ms, max %.3f ms\n",
          n, onMain, n ? sum / n * 1000 : 0, max * 1000 }'

# The hang watchdog thread's processor time over 60 s.
"$devtool" watchdog hang --curtain --block 0 --then 65 --folder "$work/cpu" >"$work/cpu.out" 2>&1 &
pid=$!
sleep 2
tid=$(grep -l '^morlane-hang$' /proc/$pid/task/*/comm | head -1 | cut -d/ -f5)
cpu() { cut -d' ' -f1 "/proc/$pid/task/$tid/schedstat"; }
before=$(cpu)
sleep 60
after=$(cpu)
wait "$pid" || true
echo "morlane-hang: $(((after - before) / 1000)) µs on the processor in 60 s = $(echo "scale=5; ($after - $before) * 100 / 60000000000" | bc) %"
