#!/usr/bin/env bash
# Installs the Debian packages the viewer needs, on Debian 12 (bookworm) or 13 (trixie).
#   install-deps.sh [--run-only] [PACKAGE...]
# Without an option: what building, running, testing and benchmarking need; with --run-only,
# what building and running need. Further package names may follow. Safe to run again:
# packages already present are skipped. When another package manager (unattended upgrades,
# a software centre) holds apt's locks, it waits for it, up to 10 minutes.
set -euo pipefail

run_only=0
if [ "${1:-}" = "--run-only" ]; then
  run_only=1
  shift
fi

# "a|b": the first of these that the release offers; any one already installed is enough.
# "?a": installed where the release offers it, skipped where it does not.
run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries (ImageMagick 7 on Debian 13, 6 on Debian 12)
  qt6-base-dev libvips-dev "libmagickcore-7.q16-dev|libmagickcore-6.q16-dev" libicu-dev
  libstb-dev libseccomp-dev libheif-dev libopenjp2-7-dev libtiff-dev libjpeg-dev libpng-dev libisal-dev
  # the generic compression of uncompressed HEIF pictures (deflate, zlib, Brotli)
  zlib1g-dev libbrotli-dev
  # the fonts the window asks for (Helvetica resolves to Nimbus Sans; Symbola has "⏸")
  fontconfig fonts-urw-base35 fonts-dejavu-core fonts-symbola
)
test_packages=(
  # tests and benchmarks (Qt's private headers: the window system's close request, as the
  # platform hands it to Qt); libspng, for the benchmark that compares PNG readers
  googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev qt6-base-private-dev libspng-dev
  # the HEIC and AVIF encoders the tests make their fixtures with: plugins that libheif 1.19
  # and later only recommend, built into libheif 1.15
  "?libheif-plugin-x265" "?libheif-plugin-aomenc"
  # the validators of the launcher and the metainfo; the package and its checks
  desktop-file-utils appstream dpkg-dev file lintian
  # the end-to-end test: an X server, a session bus, the accessibility bus and its client,
  # and an X client that sends the window manager's close request
  xvfb xauth xdotool dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-pil python3-xlib
)
# Debian 12's libheif (1.15) decodes HEVC on one thread: the decoder hands it to libavcodec.
if [ -r /etc/os-release ] && [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ]; then
  run_packages+=(libavcodec-dev)
fi
packages=("${run_packages[@]}")
[ "$run_only" -eq 1 ] || packages+=("${test_packages[@]}")
packages+=("$@")

release="an unknown system"
if [ -r /etc/os-release ]; then
  release=$(. /etc/os-release && echo "${PRETTY_NAME:-$ID $VERSION_ID}")
fi

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}
offered() {
  local policy
  policy=$(LC_ALL=C.UTF-8 apt-cache policy "$1" 2>/dev/null) || return 1
  [[ "$policy" == *"Candidate: "[^\(]* ]]
}
# An optional package counts as missing only where the package lists know it, so that a
# release without it does not update the lists on every run.
missing=()
for entry in "${packages[@]}"; do
  found=0
  IFS='|' read -r -a alternatives <<< "${entry#\?}"
  for p in "${alternatives[@]}"; do
    if installed "$p"; then found=1; break; fi
  done
  if [ "$found" -eq 0 ] && [ "${entry:0:1}" = "?" ] && ! offered "${entry#\?}"; then
    found=1
  fi
  [ "$found" -eq 1 ] || missing+=("$entry")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: $release; every package is installed"
  exit 0
fi
echo "install-deps: $release"

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: apt-get not found; this project installs its dependencies on Debian 12 and 13." >&2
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

# apt-get, waiting while another package manager holds the package lists' or dpkg's lock.
# apt waits for dpkg's lock by itself only when told to, and silently, and never for the
# lists' lock; so every refusal for a lock is retried here, and said once.
lock_wait_seconds=600
apt_get() {
  local err status start=$SECONDS attempt waiting=0 holder
  err=$(mktemp)
  while :; do
    attempt=$SECONDS
    status=0
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get "$@" 2>"$err" ||
      status=$?
    if [ "$status" -ne 0 ] && grep -q "Could not get lock" "$err" &&
       [ $((SECONDS - start)) -lt "$lock_wait_seconds" ]; then
      if [ "$waiting" -eq 0 ]; then
        holder=$(sed -n 's/.*It is held by process \([0-9]*\) (\([^)]*\)).*/\2, process \1/p' "$err" |
                 head -n 1)
        echo "install-deps: another package manager${holder:+ ($holder)} is running;" \
             "waiting for it to finish, up to $((lock_wait_seconds / 60)) minutes"
        waiting=1
      fi
      sleep 3
      continue
    fi
    if [ "$waiting" -eq 1 ] && [ "$status" -eq 0 ]; then
      echo "install-deps: the other package manager finished after $((attempt - start)) s; going on"
    fi
    if [ "$status" -ne 0 ] && grep -q "Could not get lock" "$err"; then
      echo "install-deps: another package manager still holds apt's lock after" \
           "$((lock_wait_seconds / 60)) minutes; try again when it has finished" >&2
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$status"
  done
}

apt_get update -qq
# A fresh system's lists were empty before the update: look at the optional packages again.
for entry in "${packages[@]}"; do
  if [ "${entry:0:1}" = "?" ] && ! installed "${entry#\?}" && offered "${entry#\?}"; then
    case " ${missing[*]} " in *" $entry "*) ;; *) missing+=("$entry") ;; esac
  fi
done
chosen=()
for entry in "${missing[@]}"; do
  IFS='|' read -r -a alternatives <<< "${entry#\?}"
  pick=
  for p in "${alternatives[@]}"; do
    if offered "$p"; then pick=$p; break; fi
  done
  if [ -n "$pick" ]; then
    chosen+=("$pick")
  elif [ "${entry:0:1}" != "?" ]; then
    echo "install-deps: $release offers none of: ${alternatives[*]}" >&2
    exit 1
  fi
done
[ ${#chosen[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${chosen[*]}"
apt_get install -y -qq --no-install-recommends "${chosen[@]}"
