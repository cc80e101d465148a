#!/usr/bin/env bash
# Runs the capture benchmark on a private 1920x1080 Xvfb showing moving content, then ffmpeg's
# own screen grab of the same display converted to NV12, and prints CPU per frame of both and
# their ratio. Usage: bench/Capture/compare-ffmpeg.sh [build folder]
set -euo pipefail
build=${1:-build}
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$display_file" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.05; done
export DISPLAY=:$(head -n 1 "$display_file")
# Our ticks paint a band of the screen before each read; the idle tick needs the screen still.
json=$(mktemp)
trap 'kill $xvfb 2>/dev/null; rm -f "$display_file" "$json"' EXIT
"$build/bench/Capture/morlane_capture_bench" --benchmark_counters_tabular=true --benchmark_out="$json" \
    --benchmark_out_format=json
# ffmpeg grabs every frame whatever changes; give it moving content all the same.
xterm -geometry 200x60+0+0 -e yes >/dev/null 2>&1 &
sleep 1
frames=300
bench=$(ffmpeg -hide_banner -nostdin -loglevel info -f x11grab -framerate 60 -video_size 1920x1080 -i "$DISPLAY" \
    -frames:v $frames -pix_fmt nv12 -f null - -benchmark 2>&1 | grep "^bench: utime")
echo "ffmpeg x11grab -> nv12, $frames frames: $bench"
/usr/bin/python3 - "$json" "$bench" "$frames" <<'PY'
import json, re, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ours = runs["BM_CaptureTick1080p"]["cpu_ms_per_tick"]
m = re.search(r"utime=([0-9.]+)s stime=([0-9.]+)s", sys.argv[2])
theirs = (float(m.group(1)) + float(m.group(2))) * 1000 / int(sys.argv[3])
print(f"CPU per frame: ours {ours:.3f} ms (capture tick), ffmpeg {theirs:.3f} ms; ratio {ours / theirs:.2f}")
PY
