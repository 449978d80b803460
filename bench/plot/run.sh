#!/usr/bin/env bash
# Runs the drawing benchmark and its matplotlib peer on the same codes and
# prints both times and the ratios. Usage: bench/plot/run.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$build/bench/plot/bench_plot" --codes "$scratch/codes.bin" --out "$scratch" 2>/dev/null >"$scratch/korvane.txt"
/usr/bin/python3 "$here/peer.py" --codes "$scratch/codes.bin" --out "$scratch" >"$scratch/peer.txt"
/usr/bin/python3 - "$scratch/korvane.txt" "$scratch/peer.txt" <<'PY'
import sys
def times(path):
    return {l.split()[0][5:]: float(l.split("seconds=")[1]) for l in open(path) if l.startswith("case=")}
k, p = times(sys.argv[1]), times(sys.argv[2])
targets = {"png": 20, "pan": 30}
for case in ("png", "pan"):
    ratio = p[case] / k[case]
    print("%-4s korvane=%.4fs matplotlib=%.4fs ratio=%.1f target>=%d %s"
          % (case, k[case], p[case], ratio, targets[case], "met" if ratio >= targets[case] else "short"))
PY
