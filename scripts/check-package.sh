#!/usr/bin/env bash
# Makes the Debian package from a finished build folder and checks it as a packager would:
# lintian with no error and no warning; PIE, full RELRO with BIND_NOW, the stack protector and
# fortified calls in both binaries, as readelf shows them; and the package's relations.
# Usage: scripts/check-package.sh [BUILD_FOLDER]   (build/release by default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
[ -f "$build/CPackConfig.cmake" ] || { echo "check-package: no CMake build in $build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "check-package: FAIL: $*"; failures=$((failures + 1)); }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "check-package: cpack failed" >&2
  exit 1
fi
deb=$(find "$work" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "check-package: cpack made no .deb" >&2; exit 1; }
echo "check-package: $(basename "$deb")"

# lintian says so once when run as root; that is not a finding about the package.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2> >(grep -v 'root privileges' >&2); then
  fail "lintian reports errors or warnings (above)"
fi

control() { dpkg-deb -f "$deb" "$1"; }
depends=$(control Depends)
recommends=$(control Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
[[ ", $recommends," == *", qt6-wayland,"* ]] || fail "Recommends does not name qt6-wayland"
[[ "$depends" != *qt6-qpa-plugins* ]] || fail "Depends names qt6-qpa-plugins (only Qt's VNC plugin)"
for needed in libvips42 libqt6widgets6 libseccomp2 fonts-urw-base35 fonts-symbola; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends does not name $needed"
done

dpkg-deb -x "$deb" "$work/root"
for binary in usr/bin/lumaro-viewer usr/libexec/lumaro-viewer/lumaro-decoder; do
  file="$work/root/$binary"
  [ -f "$file" ] || { fail "$binary is not in the package"; continue; }
  header=$(readelf -hW "$file")
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  grep -q 'Type: *DYN' <<< "$header" && grep -q 'FLAGS_1.*PIE' <<< "$dynamic" ||
    fail "$binary is not a position-independent executable"
  grep -q 'GNU_RELRO' <<< "$segments" || fail "$binary has no RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<< "$dynamic" || fail "$binary is not linked with BIND_NOW"
  grep -q ' __stack_chk_fail' <<< "$symbols" || fail "$binary has no stack protector"
  fortified=$(grep -Eo ' __[a-z0-9_]+_chk\b' <<< "$symbols" | sort -u | tr -d ' ' | tr '\n' ' ')
  [ -n "$fortified" ] || fail "$binary calls no fortified function"
  [ -z "$(readelf -SW "$file" | grep -E '\.(debug_info|symtab) ')" ] || fail "$binary is not stripped"
  echo "$binary: PIE, RELRO, BIND_NOW, __stack_chk_fail, ${fortified% }"
done

if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures check(s) failed"
  exit 1
fi
echo "check-package: the package passes lintian and its binaries are hardened"
