#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test headless; then,
# when the shared real-world corpus is beside the project, runs all of it through the loader.
# A preset name may be given (debug, asan, tsan); debug by default. Says what each step took;
# each test's own time is left in build/<preset>/test-times.xml (scripts/time-limits.py reads it).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"

mark=$SECONDS
took() {
  echo "== test.sh: $1 took $((SECONDS - mark)) s"
  mark=$SECONDS
}

bash scripts/install-deps.sh
took "the dependency check"
cmake --preset "$preset" >/dev/null
took "configuring"
cmake --build --preset "$preset"
took "the build"
status=0
ctest --preset "$preset" -j "$(nproc)" --output-junit "$PWD/build/$preset/test-times.xml" || status=$?
took "the tests"
[ "$status" -eq 0 ] || exit "$status"

corpus=../shared/corpus
if [ "$preset" = debug ] && [ -f "$corpus/MANIFEST.tsv" ]; then
  echo "== every file of $corpus through the loader"
  "build/$preset/tests/corpus_check" "$corpus"
  took "the corpus"
fi
echo "== test.sh: $SECONDS s in all"
