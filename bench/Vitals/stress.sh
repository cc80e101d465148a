#!/bin/sh
# The vitals verdict beside mpstat under a full processor load (outside the test suite):
# stress-ng loads every processor for 25 s; `vitals --every 1` and `mpstat 1` run alongside for
# 45 s. Expect "busy"/"processor" within 12 s of the start, "ok" within 12 s after the load ends,
# and the busy share within 5 points of mpstat's (100 - %idle). Needs sysstat and stress-ng.
set -eu
devtool=${1:-build/tools/devtool/morlane-devtool}
for tool in mpstat stress-ng; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$devtool" vitals --every 1 | while IFS= read -r line; do echo "$(date +%s) $line"; done >"$out/vitals" &
vitals=$!
mpstat 1 45 >"$out/mpstat" &
sleep 5
start=$(date +%s)
stress-ng --cpu "$(nproc)" --timeout 25s >/dev/null 2>&1
end=$(date +%s)
sleep 15
kill "$vitals" 2>/dev/null || true
wait 2>/dev/null || true
busy=$(awk -v s="$start" '$0 ~ /"busy"/ && $1 >= s { print $1 - s; exit }' "$out/vitals")
ok=$(awk -v e="$end" '$0 ~ /"ok"/ && $1 >= e { print $1 - e; exit }' "$out/vitals")
echo "busy after ${busy:-never} s (want <= 12), ok again after ${ok:-never} s (want <= 12)"
echo "mpstat busy share during the load:"
awk '$NF ~ /^[0-9.]+$/ && $3 == "all" { print 100 - $NF }' "$out/mpstat" | sort -n | tail -1
