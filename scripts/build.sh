#!/usr/bin/env bash
# Configures and builds into build/ (or $1 with build type $2; further
# arguments go to cmake, e.g. -DKORVANE_SANITIZE=ON). KORVANE_TARGET builds
# one target instead of everything. ccache is used when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
type=${2:-RelWithDebInfo}
flags=()
# The default build carries line tables (-g1) rather than full debug
# information: backtraces and reports still name their lines, and it compiles
# a quarter faster. A Debug build has everything.
if [ "$type" = RelWithDebInfo ]; then
  flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${flags[@]}" "${launcher[@]}" "${@:3}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${KORVANE_TARGET:+--target "$KORVANE_TARGET"}
