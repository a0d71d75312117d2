#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/deps.sh
bash scripts/build.sh build -DTS_BUILD_TESTS=OFF -DTS_BUILD_BENCH=OFF
exec build/app/TSEducationClientEx "$@"
