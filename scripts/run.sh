#!/usr/bin/env bash
# Installs what is missing, builds, and starts Korvane beside a simulated
# instrument: korvane-sim listens on a free loopback port, a working folder
# gets a port.config naming it and a few instrument files, and Korvane starts
# there. Pick the "Config File" entry, press Select, and capture.
# Arguments are passed to Korvane (the windowing toolkit's options).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh
scripts/build.sh build

work="$repo/build/demo"
mkdir -p "$work"
ln -sfn "$repo/res" "$work/res"
[ -d "$work/files" ] || build/tools/sim/korvane-sim files "$work/files" --points 10000 >/dev/null

sim_out="$work/sim.out"
build/tools/sim/korvane-sim --port 0 >"$sim_out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^port ' "$sim_out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^port //p' "$sim_out" | head -n 1)
[ -n "$port" ] || { echo "korvane-sim did not start" >&2; exit 1; }
printf '# written by scripts/run.sh: the simulated instrument\n[SOCKET]\n127.0.0.1:%s\n' "$port" >"$work/port.config"
echo "Simulated instrument on 127.0.0.1:$port; instrument files in $work/files"

cd "$work"
status=0
"$repo/build/app/korvane" "$@" || status=$?
exit "$status"
