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
# Without targets, every harness built in BUILD is replayed. Each replay's libFuzzer output stays
# in BUILD/fuzz-depth/<target>.log.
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
    mkdir -p "$build/fuzz-depth"
    log="$build/fuzz-depth/$target.log"
    count=$(find $corpus -type f | wc -l)
    echo "== $target ($count inputs from $corpus)"
    coverage=""
    [ -n "${FUNCS:-}" ] && coverage="-print_coverage=1"
    MORLANE_FUZZ_DEPTH=1 "$binary" -runs=0 -rss_limit_mb=4096 $coverage $corpus >"$log" 2>&1 || true
    # libFuzzer's "INITED" line counts the inputs it read; a harness without depth counting
    # (video_bitstream) prints no selector lines although its inputs ran.
    ran=$(sed -n 's/^#\([0-9]*\)[[:space:]]*INITED.*/\1/p' "$log" | tail -n 1)
    if ! grep '^selector' "$log"; then
        if [ -n "$ran" ] && [ "$ran" -gt 0 ]; then
            echo "   ($ran inputs ran; this harness does not count depth)"
        else
            echo "   (no input ran: see $log)"
        fi
    fi
    if [ -n "${FUNCS:-}" ]; then
        grep -E '^(UN)?COVERED_FUNC' "$log" | grep -E "$FUNCS" |
            sed -E 's/^COVERED_FUNC: hits: [0-9]+ edges: ([0-9]+\/[0-9]+) (.*) [^ ]+$/   covered   \2 (\1 edges)/;
                    s/^UNCOVERED_FUNC: hits: 0 edges: ([0-9]+\/[0-9]+) (.*) [^ ]+$/   uncovered \2 (\1 edges)/' |
            sed -E 's/nlohmann::json_abi_v[0-9_]+::basic_json<[^)]*>/Json/g' | sort -u
    fi
done
