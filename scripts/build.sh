#!/usr/bin/env bash
# Configures and builds into build/ (or $1 with build type $2; further
# arguments go to cmake, e.g. -DKORVANE_SANITIZE=ON). KORVANE_TARGET builds
# one target instead of everything. ccache is used when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
type=${2:-RelWithDebInfo}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Files compiled with a precompiled header are cached only with these.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "${@:3}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${KORVANE_TARGET:+--target "$KORVANE_TARGET"}
