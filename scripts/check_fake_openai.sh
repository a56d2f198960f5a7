#!/usr/bin/env bash
# Checks the fake OpenAI-compatible test server (tests/support/fake_openai_server.*) against the
# official `openai` npm client: builds the fake as a program, installs the client library into a
# scratch folder (never into the source tree) and runs tests/tools/openai_client_check.mjs.
#
# Needs node (20 or later), npm and the npm registry, so it is not part of CTest; run it after
# changing the fake's answer shapes.
#
#   scripts/check_fake_openai.sh            # uses build/test (configured if missing)
#   BUILD_DIR=build/other OPENAI_NPM_SPEC=openai@6.49.0 scripts/check_fake_openai.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build/test}"
SCRATCH="${OPENAI_CHECK_DIR:-build/openai-client-check}"
# Major version 7 and later need node 22; 6.x runs on node 20.
OPENAI_NPM_SPEC="${OPENAI_NPM_SPEC:-openai@6}"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (Debian: apt-get install nodejs npm)" >&2
    exit 1
  fi
done

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target fake_openai_server

mkdir -p "$SCRATCH"
if [ ! -f "$SCRATCH/package.json" ]; then
  echo '{"name": "openai-client-check", "private": true, "type": "module"}' >"$SCRATCH/package.json"
fi
(cd "$SCRATCH" && npm install --no-audit --no-fund --loglevel=error "$OPENAI_NPM_SPEC")
# Imports resolve from the script's own folder, so it runs beside the installed library.
cp tests/tools/openai_client_check.mjs "$SCRATCH/"
node "$SCRATCH/openai_client_check.mjs" "$BUILD_DIR/tests/support/fake_openai_server"
