#!/usr/bin/env bash
# Runs the browser marker benchmark, then times ffmpeg adding the same 48-row band to the same
# 1080p BGRA frame (`-vf pad=iw:ih+48`), and prints the time per frame of both. ffmpeg reads the
# frame from a file it keeps in the page cache; its time covers the read, ours does not.
# Usage: bench/Browser/compare-ffmpeg.sh [build folder]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=200
# One 1920x1080 BGRA frame with the benchmark's pattern (each row one shade), repeated.
/usr/bin/python3 - "$work/frame.bgra" "$frames" <<'PY'
import sys
row = lambda y: bytes([y & 0xFF]) * (1920 * 4)
frame = b"".join(row(y) for y in range(1080))
with open(sys.argv[1], "wb") as out:
    for _ in range(int(sys.argv[2])):
        out.write(frame)
PY
cat "$work/frame.bgra" >/dev/null  # into the page cache
"$build/bench/Browser/morlane_browser_bench" --benchmark_filter='Mark|Memcpy' --benchmark_counters_tabular=true \
    --benchmark_out="$work/ours.json" --benchmark_out_format=json
bench=$(ffmpeg -hide_banner -nostdin -loglevel info -f rawvideo -pix_fmt bgra -s 1920x1080 -i "$work/frame.bgra" \
    -vf pad=iw:ih+48 -f null - -benchmark 2>&1 | grep "^bench: utime")
echo "ffmpeg pad=iw:ih+48, $frames frames: $bench"
/usr/bin/python3 - "$work/ours.json" "$bench" "$frames" <<'PY'
import json, re, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
m = re.search(r"utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s", sys.argv[2])
frames = int(sys.argv[3])
cpu = (float(m.group(1)) + float(m.group(2))) * 1000 / frames
wall = float(m.group(3)) * 1000 / frames
for name in ("BM_MarkBgra1080p", "BM_MarkNv12To1080p", "BM_MemcpyFrame1080p"):
    if name in runs:
        r = runs[name]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[r["time_unit"]]
        print(f"{name}: {r['real_time'] * scale:.3f} ms per frame")
print(f"ffmpeg pad: {wall:.3f} ms per frame ({cpu:.3f} ms CPU), file read included")
PY
