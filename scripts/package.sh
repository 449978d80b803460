#!/usr/bin/env bash
# Builds the Debian package build-package/korvane_<version>_amd64.deb from a
# Release build of its own (installed under /usr, Debian's hardening flags),
# then shows what lintian says about it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=build-package
# Debian's hardening flags. CMake reads CXXFLAGS and LDFLAGS on the first
# configure only, and has no CPPFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKORVANE_TESTS=OFF >/dev/null
# Only what the package holds (not the benchmarks).
cmake --build "$dir" -j "$(nproc)" --target korvane korvane-cli korvane-sim korvane_python korvane_packaging
rm -f "$dir"/korvane_*.deb
(cd "$dir" && cpack -G DEB)
deb=$(ls "$dir"/korvane_*_amd64.deb)
lintian --fail-on error "$deb"
echo "$deb"
