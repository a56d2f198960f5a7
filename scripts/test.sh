#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The node clients of the console tests (tests/web), from the lock file; again only when it changed.
if ! cmp -s tests/web/package-lock.json tests/web/node_modules/.kiv-installed-lock; then
  npm ci --prefix tests/web --no-audit --no-fund
  cp tests/web/package-lock.json tests/web/node_modules/.kiv-installed-lock
fi
# The include graph between the libraries: no cycle, no upward include (docs/architecture.md).
python3 scripts/check_layers.py
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BUILD_BENCH=OFF >/dev/null
cmake --build build/test
# Clang's lock-annotation check (skipped when clang++ is not installed).
bash scripts/thread_safety_check.sh build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
