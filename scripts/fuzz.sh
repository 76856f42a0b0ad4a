#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds, seeded from
# the shared corpus. Crashes land in build/fuzz/findings/. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
corpus="${LUMARO_CORPUS:-../shared/corpus}"

bash scripts/install-deps.sh clang libclang-rt-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz/findings
mkdir -p "$out" build/fuzz/work/pcx build/fuzz/work/decode build/fuzz/work/rows
seeds() { if [ -d "$corpus" ]; then echo "$corpus/$1"; fi; }
# -fork keeps going past a crash inside a library (the viewer isolates those), so one
# libvips bug does not end the run before our own code is exercised.
run() {
  local target=$1 work=$2; shift 2
  ASAN_OPTIONS=detect_leaks=0 build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$target-" "$work" "$@" 2>&1 | tail -n 3
}
run pcx_fuzzer build/fuzz/work/pcx $(seeds pcx)
run decode_fuzzer build/fuzz/work/decode $(seeds "")
# The row readers' seeds carry the byte that picks the reader, the box and the threads.
if [ -d "$corpus" ] && [ -z "$(ls -A build/fuzz/work/rows)" ]; then
  i=0
  while IFS= read -r -d '' f; do
    case $f in *.png) pick=1 ;; *) pick=0 ;; esac
    { printf "\\$(printf '%03o' $((pick + 4 * (i % 2))))"; cat "$f"; } >"build/fuzz/work/rows/seed$i"
    i=$((i + 1))
  done < <(find "$corpus/jpeg" "$corpus/png" -type f \( -name '*.jpg' -o -name '*.png' \) -print0)
fi
run rows_fuzzer build/fuzz/work/rows
ls "$out"
