#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset (default: "release"); further
# arguments name the targets to build (default: all). Progress goes to standard error, so that a
# caller's standard output stays its own. On failure the failing step's output is shown with a
# one-line reason.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
targets=("$@")

fail() {
  echo "build.sh: $*" >&2
  exit 1
}

if [ "$preset" = fuzz ]; then
  bash scripts/install-deps.sh fuzz
else
  bash scripts/install-deps.sh
fi

# Parallel jobs: one per core, but no more than memory allows (about 1.5 GiB per C++ compile job),
# so that a small or busy machine still builds instead of having its compiler killed.
jobs=${KESTROVA_JOBS:-}
if [ -z "$jobs" ]; then
  cores=$(nproc)
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$((available_kib / (1536 * 1024)))
  jobs=$((cores < by_memory ? cores : by_memory))
  [ "$jobs" -ge 1 ] || jobs=1
fi

extra=()
[ -n "${CI:-}" ] && extra+=(-DKESTROVA_WARNINGS_AS_ERRORS=ON)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --preset "$preset" "${extra[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  fail "configuring the '$preset' build failed (the reason is in CMake's messages above)"
fi

build=(cmake --build --preset "$preset" -j "$jobs")
[ ${#targets[@]} -gt 0 ] && build+=(--target "${targets[@]}")
echo "Building '$preset'${targets:+ (${targets[*]})} with $jobs parallel jobs" >&2
if ! "${build[@]}" 2>&1 | tee "$log" >&2; then
  if grep -q "Killed signal terminated program\|internal compiler error: Killed" "$log"; then
    fail "the compiler was killed, most likely for lack of memory: run again with KESTROVA_JOBS=1"
  fi
  fail "building '$preset' failed: the failing step's output is above"
fi
