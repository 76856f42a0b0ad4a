#!/usr/bin/env bash
# Lists the system calls that confined decoder processes make, with counts, and what their
# sandbox refused, while a whole corpus goes through the loader under strace. The allow-list
# itself is written from what the decoder's libraries may do (src/decoder/sandbox.cpp); this
# shows what they did, a cross-check of the corpus runner's own report of refused calls.
# Usage: scripts/decoder-syscalls.sh [CORPUS] [--without-landlock] (default ../shared/corpus).
# Needs strace.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus="${1:-../shared/corpus}"
bash scripts/install-deps.sh strace
cmake --preset release >/dev/null
cmake --build --preset release --target corpus_check lumaro-decoder sandbox_launcher >/dev/null
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
strace -f -q -o "$trace" build/release/tests/corpus_check "$corpus" "${@:2}" >/dev/null || true
/usr/bin/python3 scripts/decoder_syscalls.py "$trace"
