#!/usr/bin/env bash
# Configures and builds into build/ (or $1 with build type $2; further
# arguments go to cmake, e.g. -DKORVANE_SANITIZE=ON). KORVANE_TARGET builds
# one target instead of everything. ccache is used when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
type=${2:-RelWithDebInfo}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "${@:3}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${KORVANE_TARGET:+--target "$KORVANE_TARGET"}
