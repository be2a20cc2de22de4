#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset (default: "release").
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
bash scripts/install-deps.sh
extra=()
[ -n "${CI:-}" ] && extra+=(-DKESTROVA_WARNINGS_AS_ERRORS=ON)
cmake --preset "$preset" "${extra[@]}" "$@" >/dev/null
cmake --build --preset "$preset"
