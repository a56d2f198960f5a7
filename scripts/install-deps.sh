#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the service need.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libcpp-httplib-dev libboost1.81-dev
  nlohmann-json3-dev libexpected-dev
  libspdlog-dev libfmt-dev libpcre2-dev
  libyaml-cpp-dev libtomlplusplus-dev libarchive-dev
  libhowardhinnant-date-dev libopencc-dev opencc
  libqrencode-dev libcli11-dev libvips-dev
  libpoppler-cpp-dev libpugixml-dev libcmark-dev
  python3 ca-certificates imagemagick sqlite3 tmux patch
  # Clang, for the lock-annotation check (scripts/thread_safety_check.sh).
  clang
  # The fastest content search of the search_files tool (it falls back to grep, then its own).
  ripgrep
  # The browser of the console's end-to-end test (tests/web), driven through playwright-core.
  chromium fonts-liberation
)
# node and npm run the console's test clients (tests/web). A node that is already there, from
# whatever source, is kept: Debian's npm package does not fit a node that brings its own npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
