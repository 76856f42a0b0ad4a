#!/usr/bin/env bash
# Runs drive_viewer.py against the real viewer in its own X server, D-Bus session and
# accessibility bus. Usage: run_e2e.sh VIEWER FIXTURES_DIR TREE_OUT
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# Xvfb picks a free display and writes its number once it accepts connections. The screen
# holds the window twice over, for the run at a device pixel ratio of 2. Without -noreset the
# server starts over whenever its last client leaves (the accessibility bus's launcher is one,
# briefly), and a program connecting at that moment finds no display.
ready=$(mktemp)
xlog=$(mktemp)
Xvfb -displayfd 3 -screen 0 2400x1400x24 -nolisten tcp -noreset 3>"$ready" >"$xlog" 2>&1 &
xvfb=$!
# Waited for, so that a run right after this one finds its display gone, not going.
trap 'kill $xvfb 2>/dev/null && wait $xvfb 2>/dev/null || true; rm -f "$ready" "$xlog"' EXIT
for _ in $(seq 200); do [ -s "$ready" ] && break; sleep 0.05; done
[ -s "$ready" ] || { echo "Xvfb did not start:" >&2; cat "$xlog" >&2; exit 1; }

export DISPLAY=":$(head -n1 "$ready")"
# A client must get through before the program is started, or the server's own words say why
# none can.
connects() { /usr/bin/python3 -c 'from Xlib import display; display.Display().close()' 2>/dev/null; }
for _ in $(seq 100); do connects && break; sleep 0.1; done
connects || { echo "no client can connect to the X server on $DISPLAY:" >&2; cat "$xlog" >&2; exit 1; }
# Under ThreadSanitizer the window system's own libraries (X11, xcb, Xrender, D-Bus) run
# uninstrumented and report their locking at exit; the reports are printed, but what this test
# checks is the program's behaviour, including its exit status.
if [ -n "${TSAN_OPTIONS:-}" ]; then export TSAN_OPTIONS="$TSAN_OPTIONS exitcode=0"; fi
# Debian's python3-pyatspi and python3-pil belong to the system interpreter.
dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  sleep 0.5
  exec /usr/bin/python3 "$@"' _ "$here/drive_viewer.py" "$@" 2> >(grep -v -E "fd limit|dbus-daemon|SpiRegistry|XDG_RUNTIME_DIR" >&2) || {
  status=$?
  echo "the X server on $DISPLAY said:" >&2
  cat "$xlog" >&2
  exit $status
}
