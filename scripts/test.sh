#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test headless; then,
# when the shared real-world corpus is beside the project, runs all of it through the loader.
# A preset name may be given (debug, asan, tsan); debug by default.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"

corpus=../shared/corpus
if [ "$preset" = debug ] && [ -f "$corpus/MANIFEST.tsv" ]; then
  echo "== every file of $corpus through the loader"
  "build/$preset/tests/corpus_check" "$corpus"
fi
