#!/usr/bin/env bash
# Builds the Debian package vantra_VERSION_ARCH.deb into build/deb/ and runs
# lintian on it:
#     tools/build_deb.sh
# The build runs in a copy of the checkout's files (uncommitted changes
# included) under build/deb/, so that the checkout stays clean; npm fetches
# the page's charting library as in any build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# What dpkg-buildpackage checks for: build-essential and every package of
# debian/control's Build-Depends (debhelper-compat is debhelper's), and
# fakeroot and lintian for the build and the check below. npm only where no
# npm is installed: another Node.js build brings its own and conflicts with
# Debian's.
mapfile -t build_depends < <(sed -n '/^Build-Depends:/,/^[A-Za-z-]*:/{s/^Build-Depends://;/^[A-Za-z-]*:/d;p}' \
    debian/control | tr ',' '\n' | sed 's/([^)]*)//g; s/[[:space:]]//g; s/^debhelper-compat$/debhelper/' |
    grep -v -e '^$' -e '^npm$')
./tools/install_packages.sh build-essential fakeroot lintian "${build_depends[@]}"
command -v npm >/dev/null || ./tools/install_packages.sh npm

version=$(dpkg-parsechangelog -SVersion)
out=$root/build/deb
src=$out/vantra-$version
# The build folder stays between runs (no clean before the build): ninja
# builds what changed.
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$src" -xf -
rm -f "$out"/vantra_*.deb "$out"/vantra_*.changes "$out"/vantra_*.buildinfo "$out"/vantra-dbgsym_*

# dh would take the last run's build as done: ninja decides what to build.
rm -f "$src"/debian/debhelper-build-stamp "$src"/debian/*.debhelper.log

export CCACHE_BASEDIR=$src
(cd "$src" && DEB_BUILD_OPTIONS="parallel=2 nocheck ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc -rfakeroot --no-pre-clean)

deb=$(ls "$out"/vantra_"$version"_*.deb)
# No error allowed; warnings are shown.
lintian --fail-on error "$deb" ||
    { echo "tools/build_deb.sh: lintian reports errors on $deb" >&2; exit 1; }
echo "$deb"
