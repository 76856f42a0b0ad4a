#!/usr/bin/env bash
# Runs the test command inside a fresh Debian 13 (trixie) root, as a new user of today's
# Debian would: a minimal root made by debootstrap from the mirror this machine's apt already
# uses, the committed project cloned into it, and `scripts/test.sh` run there (packages,
# build, unit tests, the end-to-end test under Xvfb and, when it sits beside the project,
# the shared corpus).
#
# Usage (as root): scripts/test-debian13.sh [--fresh] [ROOT]
#   ROOT     where the Debian 13 root lives; build/debian13/root by default
#   --fresh  throw an existing root away and make it again
# The root is kept between runs (its packages then need no new download); the project is
# cloned anew each time, at the commit checked out here. Uncommitted changes are not taken.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

fresh=0
root=
for arg in "$@"; do
  case "$arg" in
    --fresh) fresh=1 ;;
    -*) echo "usage: $0 [--fresh] [ROOT]" >&2; exit 2 ;;
    *) root=$arg ;;
  esac
done
root=$(realpath -m "${root:-$top/build/debian13/root}")
say() { echo "test-debian13: $*"; }
die() { echo "test-debian13: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, mount and chroot need it)"
case "$root" in
  / | /usr | /usr/* | /etc | /etc/* | /dev | /dev/* | /proc | /proc/* | /sys | /sys/*)
    die "refusing to use $root as the Debian 13 root" ;;
esac
if git -C "$top" ls-files --error-unmatch -- "$root" >/dev/null 2>&1; then
  die "$root holds files the repository tracks; name another folder"
fi

# The mirror: the first Debian archive in this machine's own apt sources (one-line or deb822
# format) that serves the release itself rather than its -updates or -security suites.
mirror_from_apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
           i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i + 1) !~ /-/ && $i ~ /^(https?|file):/) { print $i; exit }
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && uris != "" && enabled !~ /^no$/) {
             n = split(suites, s, " ")
             for (k = 1; k <= n; k++) if (s[k] !~ /-/) { split(uris, u, " "); print u[1]; exit }
           }
           types = uris = suites = enabled = ""
         }
         /^[ \t]*$/ { flush(); next }
         /^#/ { next }
         tolower($1) == "types:" { $1 = ""; types = $0 }
         tolower($1) == "uris:" { $1 = ""; sub(/^ /, ""); uris = $0 }
         tolower($1) == "suites:" { $1 = ""; suites = $0 }
         tolower($1) == "enabled:" { enabled = tolower($2) }
         END { flush() }' "$f"
  done
}
mirror=$(mirror_from_apt_sources | head -n 1)
[ -n "$mirror" ] || die "found no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d"

mounts=()
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" || true
  done
  mounts=()
}
# Programs the tests started inside the root (a session bus, say) would keep its mounts busy.
end_processes_in_root() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${p#/proc/}" 2>/dev/null || true
    fi
  done
}
cleanup() {
  end_processes_in_root
  unmount_all
}
trap cleanup EXIT
mount_in_root() {  # mount_in_root TARGET MOUNT-ARGUMENTS...
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounts+=("$target")
}
still_mounted_under_root() {
  findmnt -rn -o TARGET | awk -v r="$root/" 'index($0 "/", r) == 1' | grep -q .
}

if still_mounted_under_root; then
  die "something is still mounted under $root (an earlier run that was killed?); unmount it first"
fi
if [ "$fresh" -eq 1 ] || [ ! -f "$root/.lumaro-root-complete" ]; then
  rm -rf --one-file-system "$root"
  mkdir -p "$(dirname "$root")"
  bash scripts/install-deps.sh --run-only debootstrap
  say "making a minimal Debian 13 root in $root from $mirror"
  start=$SECONDS
  debootstrap --variant=minbase trixie "$root" "$mirror" > "$root.debootstrap.log" 2>&1 ||
    { tail -n 20 "$root.debootstrap.log" >&2; die "debootstrap failed (log: $root.debootstrap.log)"; }
  # No service starts inside the root when its package is installed.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  touch "$root/.lumaro-root-complete"
  say "root made in $((SECONDS - start)) s"
fi

# The machine's own name service and the apt settings it needs to reach its mirror (proxy,
# validity checks of a frozen mirror), nothing else of its configuration.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy)' \
  > "$root/etc/apt/apt.conf.d/99lumaro-host" || true

mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs
mount_in_root /dev --bind /dev
mount_in_root /dev/pts -t devpts -o newinstance,ptmxmode=0666 devpts
mount_in_root /dev/shm -t tmpfs -o mode=1777,nosuid,nodev shm

# The project, cloned at this commit; the shared corpus read-only beside it when it is here.
commit=$(git -C "$top" rev-parse HEAD)
rm -rf --one-file-system "$root/work"
mkdir -p "$root/work"
git clone -q --no-hardlinks "$top" "$root/work/lumaro-viewer"
git -C "$root/work/lumaro-viewer" checkout -q --detach "$commit"
if [ -f "$top/../shared/corpus/MANIFEST.tsv" ]; then
  mount_in_root /work/shared/corpus --bind "$top/../shared/corpus"
  mount -o remount,bind,ro "$root/work/shared/corpus"
fi

say "running scripts/test.sh at ${commit:0:12} inside $root"
start=$SECONDS
set +e
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM=dumb /bin/bash -c 'cd /work/lumaro-viewer && bash scripts/test.sh'
status=$?
set -e
elapsed=$((SECONDS - start))
say "scripts/test.sh exited $status after $((elapsed / 60)) min $((elapsed % 60)) s on $(
  . "$root/etc/os-release" && echo "$PRETTY_NAME")"
exit "$status"
