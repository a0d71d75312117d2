#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test in the normal
# build, then the threaded tests again in an AddressSanitizer build and the channel threads in a
# ThreadSanitizer build. Each run gets a private temp folder that the tests must leave empty.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${TS_JOBS:-$(nproc)}"

# Each stage's time is printed when it ends and once more, all together, when the run ends (a
# stage that stopped the run is listed with the time it ran).
stage_times=()
stage_name=""
stage_start=$SECONDS
stage() { stage_name="$1"; stage_start=$SECONDS; }
stage_time() {
  local took=$((SECONDS - stage_start))
  printf '%-26s %3dm%02ds%s' "$stage_name" $((took / 60)) $((took % 60)) "$1"
}
stage_done() {
  stage_times+=("$(stage_time "")")
  echo "== ${stage_times[-1]}"
  stage_name=""
}
print_stage_times() {
  [[ -z "$stage_name" ]] || stage_times+=("$(stage_time "  (stopped the run)")")
  [[ ${#stage_times[@]} -gt 0 ]] || return 0
  echo "== Stage times:"
  printf '   %s\n' "${stage_times[@]}"
}
trap print_stage_times EXIT

stage "packages"
bash scripts/deps.sh
stage_done

# The targets of the tests carrying a label, read from CTest: each test is named after the program
# it runs (ts_add_test), which brings what it needs as dependencies. A labelled test without a
# target of its name stops the run rather than go unbuilt.
targets_of_label() {
  local dir="$1" label="$2" targets names missing
  names="$(ctest --test-dir "$dir" -L "$label" --show-only=json-v1 | jq -r '.tests[].name' | sort -u)"
  targets="$(cmake --build "$dir" --target help | sed -n 's/^\([^: ]*\): .*/\1/p' | sort -u)"
  missing="$(comm -23 <(echo "$names") <(echo "$targets"))"
  if [[ -n "$missing" ]]; then
    echo "Tests labelled $label without a target of their name:" $missing >&2
    return 1
  fi
  echo "$names"
}

# ctest under Xvfb with TMPDIR set to a fresh folder. Whatever the tests leave there is listed
# and removed, and fails the run even when every test passed.
ctest_leaving_tmp_clean() {
  local tmp status=0 left
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/ts-test-run.XXXXXX")"
  TMPDIR="$tmp" bash scripts/with-xvfb.sh ctest "$@" || status=$?
  left="$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)"
  if [[ -n "$left" ]]; then
    echo "Tests left these in the temp folder:" >&2
    sed 's/^/  /' <<<"$left" >&2
    [[ $status -ne 0 ]] || status=1
  fi
  rm -rf "$tmp"
  return "$status"
}

stage "normal build"
bash scripts/build.sh build -DTS_BUILD_TESTS=ON -DTS_BUILD_BENCH=OFF
stage_done
stage "normal tests"
ctest_leaving_tmp_clean --test-dir build -j "$jobs" --output-on-failure --timeout 600
stage_done

# The H.264 parser's fuzz targets, each for TS_FUZZ_SECONDS (120) in a clang tree of their own,
# seeded with the parser tests' streams (made by the normal build's seed maker). A crash fails the
# run; what it found is left in build-fuzz/finds.
if [[ "${TS_SKIP_FUZZ:-0}" != 1 ]]; then
  stage "fuzzing"
  CC=clang CXX=clang++ cmake -S "$here" -B build-fuzz -G Ninja -DTS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$jobs"
  seeds="$here/build-fuzz/seeds"
  rm -rf "$seeds"
  build/tests/encoder/fuzz/encoder_fuzz_seed_maker "$seeds" >/dev/null
  mkdir -p build-fuzz/finds
  for target in avc_headers avc_splitter; do
    kind="${target#avc_}"
    mkdir -p "build-fuzz/corpus/$kind"
    build-fuzz/tests/encoder/fuzz/fuzz_$target -max_total_time="${TS_FUZZ_SECONDS:-120}" -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/finds/$target-" "build-fuzz/corpus/$kind" "$seeds/$kind" \
      >"build-fuzz/$target.log" 2>&1 || { tail -n 40 "build-fuzz/$target.log" >&2; exit 1; }
  done
  stage_done
fi

if [[ "${TS_SKIP_SANITIZE:-0}" != 1 ]]; then
  # AddressSanitizer: only what the tests labelled "sanitize" run is built.
  stage "AddressSanitizer build"
  asan_options=(-DTS_SANITIZE=ON -DTS_BUILD_TESTS=ON -DTS_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  cmake -S "$here" -B build-asan -G Ninja "${asan_options[@]}" >/dev/null
  asan_list="$(targets_of_label build-asan sanitize)"
  mapfile -t asan_targets <<<"$asan_list"
  [[ -n "$asan_list" ]] || { echo "No test carries the label sanitize." >&2; exit 1; }
  bash scripts/build.sh build-asan "${asan_options[@]}" -- "${asan_targets[@]}"
  stage_done
  stage "AddressSanitizer tests"
  ctest_leaving_tmp_clean --test-dir build-asan -L sanitize -j "$jobs" --output-on-failure --timeout 900
  stage_done

  # The channel threads once more under ThreadSanitizer: only those tests are built.
  stage "ThreadSanitizer build"
  tsan_tests=(channels_race_test channels_manager_test channels_player_test channels_playout_test
              channels_source_filter_test channels_sdl_preview_test
              media_input_device_list_test media_input_capture_device_test
              media_input_card_capture_test)
  # The file and network-stream sources' reading and picture-decoding threads.
  tsan_tests+=(media_input_file_source_test media_input_url_source_test)
  # The object-storage client's shared handle pool and abort flag.
  tsan_tests+=(oss_threads_test)
  # Screen capture and sound mixing threads.
  tsan_tests+=(screen_source_test image_source_test mixing_system_sound_test mixing_device_test mixing_race_test)
  # The hardware encoder's thread and the holder's hardware filters.
  tsan_tests+=(encoder_quicksync_pipeline encoder_filter_holder)
  cmake -S "$here" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_TSAN=ON -DTS_BUILD_TESTS=ON \
    -DTS_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
  stage_done
  stage "ThreadSanitizer tests"
  tsan_regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  ctest_leaving_tmp_clean --test-dir build-tsan -R "$tsan_regex" -j "$jobs" --output-on-failure --timeout 900
  stage_done
fi
