#!/usr/bin/env bash
# Runs a command on the first two cores this shell may use, so a run pinned to its own cores
# keeps a two-core test on them.
set -euo pipefail
allowed="$(taskset -pc $$)"
allowed="${allowed##*: }"
cores=()
IFS=, read -ra parts <<<"$allowed"
for part in "${parts[@]}"; do
  if [[ "$part" == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cores+=("$c"); done
  else
    cores+=("$part")
  fi
done
exec taskset -c "${cores[0]},${cores[1]:-${cores[0]}}" "$@"
