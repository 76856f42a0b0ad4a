#!/usr/bin/env bash
# Installs every Debian package the viewer needs to build, run, test and
# benchmark. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries
  qt6-base-dev qt6-qpa-plugins libvips-dev libmagickcore-6.q16-dev libicu-dev libstb-dev
  libseccomp-dev libheif-dev libopenjp2-7-dev libtiff-dev zlib1g-dev
  # the format readers libvips reaches through libheif and ImageMagick
  libheif1 libmagickcore-6.q16-6
  # the fonts the window asks for (Helvetica resolves to Nimbus Sans; Symbola has "⏸")
  fontconfig fonts-urw-base35 fonts-dejavu-core fonts-symbola
  # tests and benchmarks (Qt's private headers: the window system's close request, as the
  # platform hands it to Qt); libspng, for the PNG readers compared; the validators of the
  # launcher and the metainfo; packaging
  googletest libgtest-dev libgmock-dev libbenchmark-dev qt6-base-private-dev libspng-dev
  desktop-file-utils appstream dpkg-dev
  # the end-to-end test: an X server, a session bus, the accessibility bus and its client,
  # and an X client that sends the window manager's close request
  xvfb xauth xdotool dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-pil python3-xlib
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: apt-get not found; this project installs its dependencies on Debian 12 only." >&2
  echo "install-deps: missing packages: ${missing[*]}" >&2
  exit 1
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "install-deps: must run as root (or with sudo available) to install: ${missing[*]}" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
