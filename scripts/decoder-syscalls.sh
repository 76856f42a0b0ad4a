#!/usr/bin/env bash
# Lists the system calls that confined decoder processes make, with counts, while a whole
# corpus goes through the loader: the measurement behind the decoder's seccomp allow-list.
# Usage: scripts/decoder-syscalls.sh [CORPUS] (default ../shared/corpus). Needs strace.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus="${1:-../shared/corpus}"
bash scripts/install-deps.sh strace
cmake --preset release >/dev/null
cmake --build --preset release --target corpus_check lumaro-decoder >/dev/null
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
strace -f -q -o "$trace" build/release/tests/corpus_check "$corpus" >/dev/null || true
/usr/bin/python3 scripts/decoder_syscalls.py "$trace"
