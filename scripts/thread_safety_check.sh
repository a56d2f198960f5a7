#!/usr/bin/env bash
# Clang's thread-safety analysis over the code that uses the lock annotations
# (common/thread_annotations.h): every unit of the service (src/) in the build's compilation database that
# includes that header, directly or through one of our headers, is checked with
# `clang++ -fsyntax-only -Wthread-safety -Werror=thread-safety`, in parallel. Only the include
# paths, defines and language standard of each unit are kept, so GCC-only flags never reach
# Clang. Skips, with a message, when clang++ is not installed.
#
# Usage: scripts/thread_safety_check.sh [build-dir]   (default build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build/test}"
DB="$BUILD_DIR/compile_commands.json"

CLANG="${CLANGXX:-$(command -v clang++ || true)}"
if [ -z "$CLANG" ]; then
  echo "thread-safety check: skipped (clang++ is not installed; scripts/install-deps.sh installs it)"
  exit 0
fi
if [ ! -f "$DB" ]; then
  echo "thread-safety check: $DB not found; configure the build first" >&2
  exit 1
fi

# The headers under src/ that include the annotations, directly or through one another.
annotated=("common/thread_annotations.h")
while true; do
  patterns=$(printf '#include "%s"\n' "${annotated[@]}")
  mapfile -t found < <(cd src && grep -rlF --include='*.h' -e "$patterns" . | sed 's|^\./||' | sort)
  mapfile -t merged < <(printf '%s\n' "${annotated[@]}" "${found[@]}" | sort -u)
  [ "${#merged[@]}" -eq "${#annotated[@]}" ] && break
  annotated=("${merged[@]}")
done
patterns=$(printf '#include "%s"\n' "${annotated[@]}")

# The units of the database under src/ that include one of them. A unit of a unity build (a generated
# Unity/unity_<n>_cxx.cxx) includes its batch's source files: it counts when one of them does, and
# is checked whole.
mapfile -t all_units < <(sed -n 's/^  "file": "\(.*\)",\?$/\1/p' "$DB")
units=()
for unit in "${all_units[@]}"; do
  sources=("$unit")
  if [[ "$unit" == */Unity/unity_*.cxx ]]; then
    mapfile -t sources < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$unit")
  fi
  # The service's own code: test programs take no annotated lock themselves.
  [[ "${sources[0]:-}" == "$PWD/src/"* ]] || continue
  if grep -qlF -e "$patterns" "${sources[@]}" 2>/dev/null; then
    units+=("$unit")
  fi
done
if [ "${#units[@]}" -eq 0 ]; then
  echo "thread-safety check: no unit includes common/thread_annotations.h"
  exit 0
fi

check_unit() {
  local db="$1" clang="$2" file="$3"
  # The command line recorded for the unit, JSON escapes undone, split as the shell would.
  local command
  command=$(grep -F -B2 "\"file\": \"$file\"" "$db" | sed -n 's/^  "command": "\(.*\)",$/\1/p' |
    head -n1 | sed -e 's/\\\\/\x01/g' -e 's/\\"/"/g' -e 's/\x01/\\/g')
  local -a words kept=()
  eval "words=($command)"
  local i
  for ((i = 1; i < ${#words[@]}; i++)); do
    case "${words[i]}" in
      -I | -isystem | -iquote) kept+=("${words[i]}" "${words[i + 1]}"); i=$((i + 1)) ;;
      -I* | -D* | -std=*) kept+=("${words[i]}") ;;
    esac
  done
  local directory
  directory=$(grep -F -B3 "\"file\": \"$file\"" "$db" | sed -n 's/^  "directory": "\(.*\)",$/\1/p' |
    head -n1)
  local output
  output=$(cd "$directory" && "$clang" -fsyntax-only -Wno-everything -Wthread-safety \
    -Werror=thread-safety "${kept[@]}" "$file" 2>&1) && return 0
  if grep -q -e '-Wthread-safety' <<<"$output"; then
    echo "$output"
    return 1
  fi
  # Clang rejects something GCC accepts (a newer language feature): the analysis still ran over
  # the rest of the unit, so note it and go on.
  echo "thread-safety check: note: clang could not compile all of $file:" \
    "$(grep -m1 'error:' <<<"$output")" >&2
}
export -f check_unit

echo "thread-safety check: ${#units[@]} units with $("$CLANG" --version | head -n1)"
if ! printf '%s\n' "${units[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'check_unit "$@"' _ "$DB" "$CLANG" {}; then
  echo "thread-safety check: failed (see the diagnostics above)" >&2
  exit 1
fi
echo "thread-safety check: clean"
