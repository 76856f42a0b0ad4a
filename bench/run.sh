#!/usr/bin/env bash
# Builds the optimised benchmarks and prints the loader's figures beside Pillow's, then the
# stepping figures and peak memory, then the real window's (bench/window_bench.sh: the figures
# that count). The corpus is made once under build/bench-corpus.
# Pillow is Debian's python3-pil, so it runs under the system interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh python3-pil
cmake --preset release >/dev/null
cmake --build --preset release --target pipeline_bench stepping_bench held_next_bench folder_bench lumaro-decoder

export LUMARO_BENCH_CORPUS="$PWD/build/bench-corpus"
out="$PWD/build/bench-results"
mkdir -p "$out"
# Repetitions interleaved at random, so that a load and its in-process floors share whatever
# else the machine was doing.
build/release/bench/pipeline_bench --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out/pipeline.json" --benchmark_out_format=json
/usr/bin/python3 bench/pillow_fit.py "$LUMARO_BENCH_CORPUS" > "$out/pillow.tsv"
/usr/bin/python3 bench/report.py "$out/pipeline.json" "$out/pillow.tsv" | tee "$out/report.md"
echo
QT_QPA_PLATFORM=offscreen build/release/bench/stepping_bench "${STEP_PACE_MS:-300}" | tee -a "$out/report.md"
echo
QT_QPA_PLATFORM=offscreen build/release/bench/held_next_bench | tee -a "$out/report.md"
echo
QT_QPA_PLATFORM=offscreen build/release/bench/folder_bench | tee -a "$out/report.md"
echo
bash bench/window_bench.sh "${WINDOW_RUNS:-5}"
