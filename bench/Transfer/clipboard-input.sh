#!/usr/bin/env bash
# The phone's pointer moves with and without a 256 KiB clipboard pull in flight (see
# clipboard_input_bench.py). Needs root (a network namespace with only loopback) and a built tree.
# Usage: bench/Transfer/clipboard-input.sh [build folder] [--rounds N] [--moves N] [--interval S] [--rate-mbit R [--one-queue]]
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
exec "$root/scripts/with-services" /usr/bin/python3 "$here/clipboard_input_bench.py" --build "$build" "$@"
