#!/usr/bin/env bash
# Builds the service (release, -O2) and starts it. Arguments are passed to the service
# (e.g. --cmd). The data root defaults to ~/.kiv (override with KIV_DATA_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target kiv_service kiv
export KIV_DATA_DIR="${KIV_DATA_DIR:-$HOME/.kiv}"
exec build/release/src/app/kiv_service "$@"
