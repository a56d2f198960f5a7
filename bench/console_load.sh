#!/usr/bin/env bash
# Requests per second of the console server under load, measured with wrk (Debian package wrk):
# /api/health, and /auth/check signed in with a bearer token (a small JSON route that verifies the
# token on every request), 64 connections each; the service's resident memory before and after.
#
# Usage: bench/console_load.sh [BUILD_DIR] [SECONDS]   (defaults: build/release, 10)
# Builds nothing: build the service first (cmake --build build/release --target kiv_service).
set -euo pipefail

build_dir="${1:-build/release}"
seconds="${2:-10}"
service="$build_dir/src/app/kiv_service"
[[ -x "$service" ]] || { echo "console_load: $service not found" >&2; exit 1; }
command -v wrk >/dev/null || { echo "console_load: wrk not found (apt-get install wrk)" >&2; exit 1; }

tmp="$(mktemp -d)"
port=$((20000 + RANDOM % 20000))
cleanup() { [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -p "$tmp/data"
cat >"$tmp/data/config.json" <<JSON
{"model": "gpt-4o-mini", "open_ai_api_base": "http://127.0.0.1:9/v1", "channel_type": "web",
 "web_host": "127.0.0.1", "web_port": $port, "web_password": "bench-password",
 "agent_workspace": "$tmp/ws"}
JSON
KIV_DATA_DIR="$tmp/data" HOME="$tmp" "$service" >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break
  sleep 0.05
done
rss() { awk '/VmRSS/ {printf "%.1f MB", $2 / 1024}' "/proc/$pid/status"; }
token=$(curl -s -H 'Content-Type: application/json' -d '{"password": "bench-password"}' \
  "http://127.0.0.1:$port/auth/login" | sed -n 's/.*"token": *"\([^"]*\)".*/\1/p')
[[ -n "$token" ]] || { echo "console_load: sign-in failed" >&2; cat "$tmp/out" >&2; exit 1; }

echo "resident memory at start: $(rss)"
for route in /api/health /auth/check; do
  echo "== GET $route, 64 connections, ${seconds}s"
  wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port$route" | grep -E "Requests/sec|Latency|Non-2xx|Socket errors|requests in"
  echo "resident memory: $(rss)"
done
