#!/usr/bin/env bash
# Builds what is missing, then runs every test of the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release
ctest --preset release
