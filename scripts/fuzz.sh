#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer) and runs each in turn for the
# given seconds, seeded from the shared corpus where it is there. Crashes land in
# build/fuzz/findings/, each target's whole run in build/fuzz/TARGET.log. Do not rebuild the
# targets while it runs: -fork starts the binary anew for every job, and a half-written one
# counts as a crash. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
corpus="${LUMARO_CORPUS:-../shared/corpus}"

bash scripts/install-deps.sh clang libclang-rt-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz/findings
work=build/fuzz/work
mkdir -p "$out"
# The corpus's folders that are there: libFuzzer ends at once on a folder it cannot read.
seeds() {
  local folder
  for folder in "$@"; do
    if [ -d "$corpus/$folder" ]; then echo "$corpus/$folder"; fi
  done
}
# -fork keeps going past a crash inside a library (the viewer isolates those), so one
# libvips bug does not end the run before our own code is exercised.
run() {
  local target=$1
  shift
  mkdir -p "$work/$target"
  echo "== $target"
  ASAN_OPTIONS=detect_leaks=0 build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$target-" "$work/$target" "$@" >"build/fuzz/$target.log" 2>&1
  # The last status line: runs, and crashes, timeouts and memory-outs (each leaves its input
  # in findings/); the whole run is in build/fuzz/TARGET.log.
  grep -E '^#[0-9]+' "build/fuzz/$target.log" | tail -n 1
}
# shellcheck disable=SC2046 # one argument per folder
run pcx_fuzzer $(seeds pcx)
# shellcheck disable=SC2046
run decode_fuzzer $(seeds .)
# The row readers' seeds carry the byte that picks the reader, the box and the threads.
mkdir -p "$work/rows_fuzzer"
folders=$(seeds jpeg png)
if [ -n "$folders" ] && [ -z "$(ls -A "$work/rows_fuzzer")" ]; then
  i=0
  while IFS= read -r -d '' f; do
    case $f in *.png) pick=1 ;; *) pick=0 ;; esac
    { printf "\\$(printf '%03o' $((pick + 4 * (i % 2))))"; cat "$f"; } >"$work/rows_fuzzer/seed$i"
    i=$((i + 1))
  # shellcheck disable=SC2086 # one argument per folder
  done < <(find $folders -type f \( -name '*.jpg' -o -name '*.png' \) -print0 2>/dev/null)
fi
run rows_fuzzer
# Everything a decoder says to the viewer; the target makes its own messages agree as needed.
run reply_check_fuzzer
ls "$out"
