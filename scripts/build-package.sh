#!/bin/sh
# Builds the Debian package the way a distribution does (dpkg-buildpackage with debian/), from a
# copy of the source tree, so that neither the tree nor its parent directory gets the build's
# leftovers. The .deb, .buildinfo and .changes land in OUTDIR.
# Usage: build-package.sh OUTDIR [JOBS]
# SOURCE_DATE_EPOCH defaults to the time of the last commit, so that two builds of one commit
# give the same bytes; DEB_BUILD_OPTIONS is passed on (nocheck skips the unit tests).
set -eu
# A build of its own, not part of the make that may have started this script.
unset MAKEFLAGS MFLAGS MAKELEVEL

[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [JOBS]" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v dpkg-buildpackage >/dev/null 2>&1 || ! command -v dh >/dev/null 2>&1; then
  echo "lumeks: building the package needs dpkg-dev and debhelper; install them and the rest with:" >&2
  echo "    sudo apt-get build-dep ./" >&2
  exit 1
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
jobs=${2:-$(nproc 2>/dev/null || echo 1)}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumeks-package-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree="$work/lumeks-$upstream"
mkdir "$tree"

# The files of the project: what git tracks or would track, or else everything but builds.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    (cd "$top" && tar --null -T - -cf -) | tar -C "$tree" -xf -
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
  fi
else
  (cd "$top" && tar --exclude='./build' --exclude='./build-*' --exclude='./obj-*' \
     --exclude='./debian/lumeks' --exclude='./debian/.debhelper' -cf - .) | tar -C "$tree" -xf -
fi

(cd "$tree" && dpkg-buildpackage -us -uc -b -j"$jobs")
for f in "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
  [ -e "$f" ] && mv "$f" "$out"/
done
ls "$out"
