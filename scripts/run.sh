#!/usr/bin/env bash
# Builds Quenmire and runs it on the built-in forest scene. Without a
# display it runs under a virtual X server (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/src/app/quenmire
else
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ./build/src/app/quenmire
fi
