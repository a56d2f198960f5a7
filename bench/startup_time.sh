#!/usr/bin/env bash
# Time from starting the service to its first channel running: the terminal channel prints its
# prompt once it reads input, so the figure is process start -> "Please input your question".
#
# Usage: bench/startup_time.sh [BUILD_DIR] [RUNS]   (defaults: build/release, 10)
# Builds nothing: build the service first, e.g. cmake --build build/release --target kiv_service
# Runs in a temporary data root with the console off and no model reachable (none is called).
set -euo pipefail

build_dir="${1:-build/release}"
runs="${2:-10}"
service="$build_dir/src/app/kiv_service"
[[ -x "$service" ]] || { echo "startup_time: $service not found" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data"
cat >"$tmp/data/config.json" <<JSON
{"model": "gpt-4o-mini", "open_ai_api_base": "http://127.0.0.1:9/v1",
 "agent_workspace": "$tmp/ws", "web_console": false}
JSON

total=0
best=""
for ((i = 1; i <= runs; i++)); do
  out="$tmp/out.$i"
  : >"$out"
  start=$(date +%s%N)
  # Input stays open (a sleeping writer) so the channel waits at its prompt.
  sleep 30 | KIV_DATA_DIR="$tmp/data" HOME="$tmp" "$service" --cmd >"$out" 2>/dev/null &
  pid=$!
  until grep -q "Please input your question" "$out"; do
    kill -0 "$pid" 2>/dev/null || { echo "run $i: the service ended early" >&2; exit 1; }
    sleep 0.001
  done
  end=$(date +%s%N)
  pkill -P $$ sleep 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ms=$(((end - start) / 1000000))
  total=$((total + ms))
  if [[ -z "$best" || $ms -lt $best ]]; then best=$ms; fi
  echo "run $i: ${ms} ms"
done
echo "startup to first channel: mean $((total / runs)) ms, best ${best} ms over $runs runs"
