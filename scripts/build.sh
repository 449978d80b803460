#!/usr/bin/env bash
# Configures and builds into build/ (or $1 with build type $2; further
# arguments go to cmake, e.g. -DKORVANE_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
type=${2:-RelWithDebInfo}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${@:3}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
