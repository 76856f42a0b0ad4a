#!/usr/bin/env bash
# Installs what is missing, builds the optimised viewer and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target lumaro-viewer
exec build/release/src/lumaro-viewer
