#!/bin/sh
# Replays fuzz corpora through their harnesses and prints, per harness and selector, how many
# inputs the body accepted of those it ran, so a harness whose inputs stop at the front end shows
# itself. With FUNCS=<extended regex>, also lists the functions matching it that the replay
# covered and those it did not (libFuzzer's -print_coverage).
#
#   bench/fuzz/depth.sh [BUILD] [TARGET...]
#
# BUILD is the fuzz build folder (build-fuzz). A target's inputs are the committed seeds,
# bench/fuzz/corpus/<target>, and what earlier runs learnt, BUILD/corpus/<target>, when it exists.
# Without targets, every harness built in BUILD is replayed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
[ $# -gt 0 ] && shift
targets="$*"
if [ -z "$targets" ]; then
    for binary in "$build"/bench/fuzz/*_fuzzer; do
        [ -x "$binary" ] && targets="$targets $(basename "$binary" _fuzzer)"
    done
fi
for target in $targets; do
    binary="$build/bench/fuzz/${target}_fuzzer"
    corpus="$here/corpus/$target"
    [ -d "$build/corpus/$target" ] && corpus="$corpus $build/corpus/$target"
    if [ ! -x "$binary" ]; then
        echo "$target: no harness $binary" >&2
        continue
    fi
    log=$(mktemp)
    count=$(find $corpus -type f | wc -l)
    echo "== $target ($count inputs from $corpus)"
    coverage=""
    [ -n "${FUNCS:-}" ] && coverage="-print_coverage=1"
    MORLANE_FUZZ_DEPTH=1 "$binary" -runs=0 -rss_limit_mb=4096 $coverage $corpus >"$log" 2>&1 || true
    grep '^selector' "$log" || echo "   (no input ran: see $log)"
    if [ -n "${FUNCS:-}" ]; then
        grep -E '^(UN)?COVERED_FUNC' "$log" | grep -E "$FUNCS" |
            sed -E 's/^COVERED_FUNC: hits: [0-9]+ edges: ([0-9]+\/[0-9]+) (.*) [^ ]+$/   covered   \2 (\1 edges)/;
                    s/^UNCOVERED_FUNC: hits: 0 edges: ([0-9]+\/[0-9]+) (.*) [^ ]+$/   uncovered \2 (\1 edges)/' |
            sed -E 's/nlohmann::json_abi_v[0-9_]+::basic_json<[^)]*>/Json/g' | sort -u
    fi
    rm -f "$log"
done
