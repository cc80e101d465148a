#!/usr/bin/env bash
# Launch to pairing symbol: `morlane` started on a fresh profile (empty HOME and XDG folders, a
# keyring, session bus and Xvfb of its own from scripts/with-services, a development relay on
# loopback), timed from the launch to the first screenshot of its setup window from which zbarimg
# reads the pairing symbol. Each round runs under its own scripts/with-services, so nothing of an
# earlier round (keyring items, cached probe results) is left. Prints one line per round with the
# window's appearance and the symbol's read, then the median of the rounds (target: 1.5 s on a
# quiet machine), and the application's own launch trace of the last round (its debug lines
# "launch: <step> at <ms>").
#   bench/App/launch-to-symbol.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${1:-} == --round ]]; then
  build=$2 certs=$3 out=$4
  work=$(mktemp -d)
  relay= app=
  trap 'kill $app $relay 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  "$build/tools/relay/morlane-relay" --listen 127.0.0.1:0 --cert "$certs/localhost.pem" --key "$certs/localhost.key" \
    >"$work/relay.log" 2>&1 &
  relay=$!
  url=
  for _ in $(seq 200); do
    url=$(awk 'NR == 1 {print $NF}' "$work/relay.log")
    [[ $url == wss://* ]] && break
    url=
    sleep 0.05
  done
  [[ -n $url ]] || { echo "the relay did not start" >&2; exit 1; }
  mkdir -m 700 "$work/home" "$work/run"
  # The clock starts just before the exec.
  start=$(date +%s%N)
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    "$build/bin/morlane" --service-url "$url" --ca "$certs/ca.pem" >"$work/app.log" 2>&1 &
  app=$!
  since() { echo $(( ($(date +%s%N) - start) / 1000000 )); }
  window= shown= read= shots=0
  deadline=$(( $(date +%s) + 60 ))
  while [[ -z $read && $(date +%s) -lt $deadline ]]; do
    if [[ -z $window ]]; then
      window=$(xdotool search --onlyvisible --name '^Set Up Morlane$' 2>/dev/null | head -1 || true)
      [[ -n $window ]] && shown=$(since)
      [[ -n $window ]] || { sleep 0.02; continue; }
    fi
    taken=$(since)
    shots=$((shots + 1))
    # The window alone: a small picture keeps each try (and so the figure's grain) short.
    import -window "$window" "$work/shot.png" 2>/dev/null || continue
    if [[ -n $(zbarimg --raw -q -Sbinary "$work/shot.png" 2>/dev/null) ]]; then
      read=$taken
    else
      # At one pixel a point the symbol's 101-105 modules get 1.4-1.5 pixels each, one or two
      # wide, which zbarimg misses in some launches; enlarged without smoothing it reads them.
      convert "$work/shot.png" -filter point -resize 300% "$work/large.png" 2>/dev/null || continue
      [[ -z $(zbarimg --raw -q -Sbinary "$work/large.png" 2>/dev/null) ]] || read=$taken
    fi
  done
  [[ -n $read ]] || { echo "no pairing symbol within 60 s" >&2; cp "$work/app.log" "$out.log"; exit 1; }
  echo "window $shown ms, symbol $read ms ($shots screenshots)" >"$out"
  grep -o 'launch: .*' "$work/app.log" >"$out.log" || true
  exit 0
fi

build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=Bench CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' >localhost.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout localhost.key -out localhost.csr -subj '/CN=localhost'
  openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out localhost.pem -extfile localhost.ext
) >/dev/null 2>&1
symbols=()
for round in $(seq "$rounds"); do
  if MORLANE_X_SOCKETS= MORLANE_KEYRING_BUS= MORLANE_TEST_DISPLAY= MORLANE_TEST_PULSE= \
    "$root/scripts/with-services" "$0" --round "$build" "$work" "$work/round$round"; then
    echo "round $round: $(cat "$work/round$round")"
    symbols+=("$(sed -E 's/.*symbol ([0-9]+) ms.*/\1/' "$work/round$round")")
  else
    echo "round $round failed"
    sed 's/^/  /' "$work/round$round.log" 2>/dev/null | tail -20
  fi
done
[[ ${#symbols[@]} -gt 0 ]] || exit 1
median=$(printf '%s\n' "${symbols[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
echo "launch to pairing symbol: median $median ms of ${#symbols[@]} rounds (target 1500 ms), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "launch trace, last round:"
sed 's/^/  /' "$work/round${rounds}.log" 2>/dev/null || true
