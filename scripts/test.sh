#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test in the normal
# build, then the threaded tests again in an AddressSanitizer build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/deps.sh
jobs="${TS_JOBS:-$(nproc)}"

bash scripts/build.sh build -DTS_BUILD_TESTS=ON -DTS_BUILD_BENCH=OFF
bash scripts/with-xvfb.sh ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

if [[ "${TS_SKIP_SANITIZE:-0}" != 1 ]]; then
  bash scripts/build.sh build-asan -DTS_SANITIZE=ON -DTS_BUILD_TESTS=ON -DTS_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  bash scripts/with-xvfb.sh ctest --test-dir build-asan -L sanitize -j "$jobs" --output-on-failure --timeout 900
fi
