#!/usr/bin/env bash
# Builds the Debian package build-package/korvane_<version>_amd64.deb (or in
# the folder given as $1) from a Release build of its own (installed under
# /usr, Debian's hardening flags), then shows what lintian says about it and
# prints the package's path last. The test command checks what this makes
# (tests/package/package_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=${1:-build-package}
# Debian's hardening flags, given on every configure (CMake reads CXXFLAGS and
# LDFLAGS from the environment on the first one only, and has no CPPFLAGS), so
# a folder configured before cannot keep other ones. The file prefix map makes
# the paths in the binaries independent of this folder's place.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DKORVANE_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
# Only what the package holds (not the benchmarks).
cmake --build "$dir" -j "$(nproc)" --target korvane korvane-cli korvane-sim korvane_python korvane_picture korvane_packaging
rm -f "$dir"/korvane_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/korvane_*_amd64.deb)
lintian --fail-on error "$deb"
echo "$deb"
