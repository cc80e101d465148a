#!/bin/sh
# The vitals verdict beside mpstat (outside the test suite). Needs sysstat and stress-ng.
#
# 1. stress-ng loads every processor for 25 s while `vitals --every 1 --samples` and `mpstat 1`
#    run alongside: "busy"/"processor" within 12 s of the start, "ok" within 12 s after the load
#    ends, and the monitor's busy share over the loaded seconds within 5 points of mpstat's
#    (100 - %idle).
# 2. The vitals command keeps every processor busy with threads of its own for 20 s
#    (`--own-load`): mpstat sees the load, the monitor must not (never "busy").
#
# Usage: bench/Vitals/stress.sh [path/to/morlane-devtool]. Exits 0 when every check holds.
set -eu
devtool=${1:-build/tools/devtool/morlane-devtool}
for tool in mpstat stress-ng; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
export LC_ALL=C
cpus=$(nproc)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Each line of standard input, prefixed with the epoch second it arrived in.
stamp() { while IFS= read -r line; do echo "$(date +%s) $line"; done; }
# mpstat's "all" rows, one a second, as "epoch busy%" (the first row covers the second after $1).
mpstat_rows() { awk -v t="$1" '$2 == "all" && $NF ~ /^[0-9.]+$/ { n++; print t + n, 100 - $NF }' "$2"; }
mean() { awk -v a="$1" -v b="$2" '$1 > a && $1 <= b { s += $2; n++ } END { if (n) printf "%.1f", s / n; else print "none" }'; }

failed=0
check() { # description, condition (shell test)
    if eval "$2"; then echo "ok:   $1"; else echo "FAIL: $1"; failed=1; fi
}

run_vitals() { # more options of the vitals command
    rm -f "$out/records.fifo" "$out/samples.fifo"
    mkfifo "$out/records.fifo" "$out/samples.fifo"
    "$devtool" vitals --every 1 --samples "$@" >"$out/records.fifo" 2>"$out/samples.fifo" &
    vitals=$!
}

echo "phase 1: stress-ng --cpu $cpus for 25 s"
run_vitals
stamp <"$out/records.fifo" >"$out/vitals" &
stamp <"$out/samples.fifo" >"$out/samples" &
t0=$(date +%s)
mpstat 1 47 >"$out/mpstat" &
sleep 5
start=$(date +%s)
stress-ng --cpu "$cpus" --timeout 25s >/dev/null 2>&1
end=$(date +%s)
sleep 16
kill "$vitals" 2>/dev/null || true
wait 2>/dev/null || true
busy=$(awk -v s="$start" '$0 ~ /"load":"busy"/ && $0 ~ /"processor"/ && $1 >= s { print $1 - s; exit }' "$out/vitals")
ok=$(awk -v e="$end" '$0 ~ /"load":"ok"/ && $1 >= e { print $1 - e; exit }' "$out/vitals")
# The loaded seconds, leaving out the first two (stress-ng starting) and the last one.
ours=$(sed 's/[{].*"sample":\([0-9.e+-]*\).*/\1/' "$out/samples" |
       awk '{ print $1, $2 * 100 }' | mean "$((start + 2))" "$((end - 1))")
theirs=$(mpstat_rows "$t0" "$out/mpstat" | mean "$((start + 2))" "$((end - 1))")
echo "busy after ${busy:-never} s, ok again after ${ok:-never} s; busy share: ours $ours %, mpstat $theirs %"
check "busy within 12 s of the load" "[ -n '$busy' ] && [ '${busy:-99}' -le 12 ]"
check "ok within 12 s after the load" "[ -n '$ok' ] && [ '${ok:-99}' -le 12 ]"
check "busy share within 5 points of mpstat's" \
    "awk -v a='$ours' -v b='$theirs' 'BEGIN { d = a - b; exit !(a != \"none\" && b != \"none\" && d <= 5 && d >= -5) }'"

echo "phase 2: $cpus busy threads inside the vitals command for 20 s"
run_vitals --own-load "$cpus"
stamp <"$out/records.fifo" >"$out/own" &
stamp <"$out/samples.fifo" >"$out/own-samples" &
t0=$(date +%s)
mpstat 1 20 >"$out/own-mpstat"
kill "$vitals" 2>/dev/null || true
wait 2>/dev/null || true
theirs=$(mpstat_rows "$t0" "$out/own-mpstat" | mean "$((t0 + 2))" "$((t0 + 20))")
ours=$(sed 's/[{].*"sample":\([0-9.e+-]*\).*/\1/' "$out/own-samples" |
       awk '{ print $1, $2 * 100 }' | mean "$((t0 + 2))" "$((t0 + 20))")
echo "busy share: ours $ours % (our own load left out), mpstat $theirs %"
check "our own load is never busy" "! grep -q '\"load\":\"busy\"' '$out/own'"
exit "$failed"
