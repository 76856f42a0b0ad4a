#!/usr/bin/env bash
# When the window system cannot be reached, the viewer keeps Qt's own words about the platform
# plugin and adds one line of its own on what to do. Usage: platform_message_test.sh VIEWER
set -uo pipefail
viewer=$1
failures=0

# check NAME QT_QPA_PLATFORM QT'S-WORDS OUR-LINE
check() {
  local name=$1 platform=$2 qt_words=$3 ours=$4 output status
  output=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM="$platform" "$viewer" 2>&1 </dev/null)
  status=$?
  local problems=()
  [ "$status" -eq 1 ] || problems+=("exit status $status, not 1")
  [[ "$output" == *"$qt_words"* ]] || problems+=("Qt's words \"$qt_words\" are missing")
  [[ "$output" == *"Available platform plugins are:"* ]] || problems+=("Qt's list of plugins is missing")
  [[ "$output" == *"$ours"* ]] || problems+=("our line \"$ours\" is missing")
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    printf 'FAIL: %s: %s\n' "$name" "${problems[@]}"
    printf '%s\n' "--- what the viewer said:" "$output" "---"
    failures=$((failures + 1))
  fi
}

check "no display" xcb "could not connect to display" \
  "lumaro-viewer: a graphical session is needed; no display could be opened."
check "a platform Qt does not have" nonesuch 'Could not find the Qt platform plugin "nonesuch"' \
  "lumaro-viewer: unset QT_QPA_PLATFORM, or set it to one of the available platform plugins"
# Which Wayland case this machine shows depends on whether qt6-wayland is installed.
wayland_said=$(env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=wayland "$viewer" 2>&1 </dev/null)
if [[ "$wayland_said" == *'Could not find the Qt platform plugin "wayland"'* ]]; then
  check "Wayland without qt6-wayland" wayland 'Could not find the Qt platform plugin "wayland"' \
    "lumaro-viewer: install the package qt6-wayland for Wayland, or unset QT_QPA_PLATFORM"
else
  check "Wayland without a Wayland session" wayland 'platform plugin "wayland" in' \
    "lumaro-viewer: no Wayland session could be reached; unset QT_QPA_PLATFORM"
fi

echo "$((3 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
