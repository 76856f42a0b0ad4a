#!/usr/bin/env bash
# Installs what building and running need, builds the optimised viewer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --run-only
# Only the viewer and its decoder: the tests and benchmarks need tools this did not install.
cmake --preset release -DLUMARO_BUILD_TESTS=OFF -DLUMARO_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target lumaro-viewer
exec build/release/src/lumaro-viewer
