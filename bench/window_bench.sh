#!/usr/bin/env bash
# The figures that count: the real, unmodified release binary driven in an X server of its
# own, each arrival read off the screen (bench/window_bench.py says what it measures). Builds
# the release binary and the traced one (the `trace` preset) for the breakdown, makes the
# photo sets once under build/bench-corpus, and writes build/bench-results/window.md (and the
# traced runs' events beside it, trace-set-*.txt).
# Run as root, one more launch comes after the page cache was dropped: the cold start.
# Usage: bench/window_bench.sh [RUNS]   (default 5; take figures on a quiet machine)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target lumaro-viewer lumaro-decoder lone_decode photo_sets heic_photos
cmake --preset trace >/dev/null
cmake --build --preset trace

export LUMARO_BENCH_CORPUS="$PWD/build/bench-corpus"
mapfile -t sets < <(build/release/bench/photo_sets)
sets+=("$(build/release/bench/heic_photos --set "$LUMARO_BENCH_CORPUS/set-heic")")
out="$PWD/build/bench-results"
mkdir -p "$out"

# Xvfb picks a free display and writes its number once it accepts connections; a black root
# window, so that nothing on screen looks like a painted window before there is one; no reset
# when the last client leaves, which would refuse the next viewer started at that moment.
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -br -noreset 3>"$ready" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 200); do [ -s "$ready" ] && break; sleep 0.05; done
[ -s "$ready" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$ready")"

# A session bus, as a desktop has, and the accessibility bus for the calibration run. Debian's
# python3-xlib, python3-pyatspi and python3-pil belong to the system interpreter.
dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  sleep 0.5
  exec /usr/bin/python3 "$@"' _ bench/window_bench.py \
    --viewer build/release/src/lumaro-viewer --traced build/trace/src/lumaro-viewer \
    --lone-decode build/release/bench/lone_decode --runs "${1:-5}" --keep-traces "$out" "${sets[@]}" \
    | tee "$out/window.md"
