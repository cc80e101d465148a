#!/usr/bin/env bash
# Runs the video benchmark, then ffmpeg on the very same frames: the BGRA -> NV12 and
# BGRA -> yuv444p conversions and libx264 (superfast, as the live session runs it, zero latency, no B-frames), each with
# ffmpeg's -benchmark report. Usage: bench/Video/compare-ffmpeg.sh [build folder]
set -euo pipefail
build=${1:-build}
frames=$(mktemp --suffix=.bgra)
trap 'rm -f "$frames"' EXIT
MORLANE_VIDEO_BENCH_FRAMES="$frames" "$build/bench/Video/morlane_video_bench"
raw=(-f rawvideo -pix_fmt bgra -s 1920x1080 -r 60 -i "$frames")
echo "== ffmpeg: BGRA -> NV12 (120 frames)"
ffmpeg -hide_banner -nostdin -loglevel info "${raw[@]}" -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt nv12 \
    -f null - -benchmark 2>&1 | grep "^bench: utime"
echo "== ffmpeg: BGRA -> yuv444p (120 frames)"
ffmpeg -hide_banner -nostdin -loglevel info "${raw[@]}" -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv444p \
    -f null - -benchmark 2>&1 | grep "^bench: utime"
echo "== ffmpeg: libx264 superfast zerolatency, no B-frames (120 frames)"
ffmpeg -hide_banner -nostdin -loglevel info "${raw[@]}" -pix_fmt nv12 -c:v libx264 -preset superfast -tune zerolatency -bf 0 \
    -b:v 8M -f null - -benchmark 2>&1 | grep "^bench: utime"
