#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh <build-dir> [cmake options...] [-- targets...]
# Without targets everything is built. The compiler cache is set up by CMakeLists.txt: ccache runs
# with CCACHE_BASEDIR at the source root and CCACHE_NOHASHDIR=1, so a fresh clone of the same tree
# in another folder hits what an earlier clone compiled.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift
jobs="${TS_JOBS:-$(nproc)}"
options=()
while [[ $# -gt 0 && "$1" != -- ]]; do options+=("$1"); shift; done
[[ $# -gt 0 ]] && shift
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
if [[ $# -gt 0 ]]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
