#!/usr/bin/env bash
# Builds what is missing of the executable (progress on standard error), then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release kestrova-voicebot
exec build/bin/kestrova-voicebot demo
