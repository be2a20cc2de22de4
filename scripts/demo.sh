#!/usr/bin/env bash
# Builds what is missing, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release >/dev/null
exec build/bin/kestrova-voicebot demo
