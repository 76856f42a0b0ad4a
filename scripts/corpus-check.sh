#!/usr/bin/env bash
# Runs every file of the shared real-world corpus through the loader and prints the outcome
# classes and a summary. Usage: scripts/corpus-check.sh [CORPUS_FOLDER] [-v]
set -euo pipefail
cd "$(dirname "$0")/.."
corpus="${1:-../shared/corpus}"

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target corpus_check lumaro-decoder
build/release/tests/corpus_check "$corpus" "${@:2}"
