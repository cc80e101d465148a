#!/usr/bin/env bash
# Whole-session benchmarks on loopback (see session_bench.py): glass-to-glass latency and the
# host's CPU per frame beside ffmpeg. Needs root (a network namespace with only loopback, as the
# end-to-end tests use) and a built tree.
# Usage: bench/Media/session-bench.sh [build folder] latency [--changes N] [--settle S] [--codec h264|hevc] [--no-stages]
#        bench/Media/session-bench.sh [build folder] cpu [--seconds S] [--rounds N] [--cores 0-3] [--other-cores 4-7] [--threads 4]
#            [--screen WxH] [--contents terminal,moving] [--presets session,ultrafast] [--where]
#        bench/Media/session-bench.sh [build folder] memory [--minutes M]
#        bench/Media/session-bench.sh [build folder] sessions [--count N] [--seconds S] [--settle S]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=build
if [[ $# -gt 0 && -d $1 ]]; then
  build=$1
  shift
fi
build=$(cd "$build" && pwd)
if [[ ${MORLANE_BENCH_NETNS:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "needs root for a network namespace of its own" >&2; exit 1; }
  export MORLANE_BENCH_NETNS=1
  exec unshare --net -- "$0" "$build" "$@"
fi
ip link set lo up
command=$1
shift
exec "$root/scripts/with-services" /usr/bin/python3 "$here/session_bench.py" --build "$build" "$command" "$@"
