#!/usr/bin/env bash
# Console event streams under load: builds the release service and the fake model server, starts
# both on loopback with a temporary data root, runs bench/console_streams.mjs (every conversation
# posts and reads its stream, all at once, for a few rounds; the first round holds every stream
# open at once; then as many streams follow one held request while messages are sent one at a
# time; the script queues the model's answers) and prints the service's peak and final
# resident memory.
#
# Every client is on 127.0.0.1, so the per-address connection cap is lifted.
#
# Usage: bench/console_streams.sh [STREAMS] [ROUNDS] [BUILD_DIR] [IDLE_SECONDS]
#        (defaults: 200, 3, build/bench-release: a release build with the test support, which
#        holds the fake model server; with IDLE_SECONDS, the service's threads are printed again
#        after it idled that long: the turn workers the load added retire after a minute idle)
set -euo pipefail
cd "$(dirname "$0")/.."

streams="${1:-200}"
rounds="${2:-3}"
build_dir="${3:-build/bench-release}"
idle_seconds="${4:-0}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=ON \
  -DKIV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target kiv_service fake_openai_server -j 4 >/dev/null
service="$build_dir/src/app/kiv_service"
fake="$build_dir/tests/support/fake_openai_server"

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  [[ -n "${FAKE_PID:-}" ]] && kill "$FAKE_PID" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The fake serves until its standard input (held by this script) closes; its first line is its port.
coproc FAKE { exec "$fake" --max-seconds 1800; }
read -r -t 30 fake_port <&"${FAKE[0]}" || { echo "console_streams: the fake did not start" >&2; exit 1; }
fake_url="http://127.0.0.1:$fake_port"

mkdir -p "$tmp/data" "$tmp/home"
cat >"$tmp/data/config.json" <<JSON
{"web_console": true, "channel_type": "web", "web_host": "127.0.0.1", "web_port": 0,
 "model": "gpt-4o-mini", "open_ai_api_key": "sk-bench", "open_ai_api_base": "$fake_url/v1",
 "agent_workspace": "$tmp/workspace", "kiv_lang": "en", "web_max_connections_per_ip": 0}
JSON
KIV_DATA_DIR="$tmp/data" HOME="$tmp/home" "$service" >"$tmp/out" 2>&1 </dev/null &
pid=$!
# The banner names the port the console bound; the line after it ends the banner.
for _ in $(seq 1 600); do
  grep -q "Listening on 127.0.0.1 only" "$tmp/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "console_streams: the service ended" >&2; cat "$tmp/out" >&2; exit 1; }
  sleep 0.05
done
port="$(sed -n 's/.*Local access: http:\/\/localhost:\([0-9]*\).*/\1/p' "$tmp/out" | head -1)"
[[ -n "$port" ]] || { echo "console_streams: no console port in the log" >&2; cat "$tmp/out" >&2; exit 1; }

rss() { awk -v key="$1:" '$1 == key {printf "%.1f MB", $2 / 1024}' "/proc/$pid/status"; }
echo "service resident memory at start: $(rss VmRSS)"
status=0
node bench/console_streams.mjs --url "http://127.0.0.1:$port" --fake "$fake_url" \
  --gate "$tmp/gate" --streams "$streams" --rounds "$rounds" --open "$streams" --pid "$pid" \
  || status=$?
echo "service peak resident memory (VmHWM): $(rss VmHWM)"
echo "service resident memory at the end (VmRSS): $(rss VmRSS)"
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$pid/status"; }
echo "service threads at the end: $(threads)"
if (( idle_seconds > 0 )); then
  sleep "$idle_seconds"
  echo "service threads after ${idle_seconds} s idle: $(threads)"
fi
model_requests="$(curl -sf "$fake_url/__fake/requests" | node -e \
  'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).length))')"
echo "model requests: $model_requests"
exit "$status"
