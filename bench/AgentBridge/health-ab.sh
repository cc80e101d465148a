#!/bin/sh
# Health checks per second on the agent bridge (ab -n 5000 -c 8), beside python3's http.server
# on the same machine in the same run. Usage: bench/AgentBridge/health-ab.sh [BUILD_DIR]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'kill $bridge $server 2>/dev/null || true; rm -rf "$work"' EXIT

mkfifo "$work/in"
sleep 600 >"$work/in" &
"$build/tools/devtool/morlane-devtool" agent-bridge --folder "$work/alerts" <"$work/in" >"$work/out" &
bridge=$!
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
    [ -s "$work/out" ] && grep -q 'Serving HTTP' "$work/server.log" && break
    sleep 0.1
done
port=$(jq .port "$work/out")
token=$(jq -r .token "$work/alerts/agent-bridge.json")
pyport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)

rate() { sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p'; }
echo "agent bridge health: $(ab -q -n 5000 -c 8 -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/agent/v1/health" | rate) req/s (target 2000)"
echo "python3 http.server: $(ab -q -n 5000 -c 8 "http://127.0.0.1:$pyport/" | rate) req/s"
