#!/bin/sh
# Writes the committed seed corpora (bench/fuzz/corpus/<target>/) from the seed tables of the
# fuzz bodies' unit tests, then the dictionaries of the JSON harnesses from the keys and words
# in those seeds. Run from a configured, built tree (any compiler):
#
#   bench/fuzz/write-corpus.sh [BUILD]        (BUILD defaults to build)
#
# records.dict is kept by hand and left alone.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
rm -rf "$here/corpus"
mkdir -p "$here/corpus"
MORLANE_WRITE_FUZZ_CORPUS="$here/corpus" ctest --test-dir "$build" -R 'Fuzz' --output-on-failure >/dev/null
/usr/bin/python3 "$here/make-dicts.py" "$here"
du -sh "$here/corpus"
