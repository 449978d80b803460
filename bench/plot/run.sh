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
    out = {}
    for line in open(path):
        if line.startswith("case="):
            fields = dict(f.split("=", 1) for f in line.split())
            out[fields["case"]] = float(fields["seconds"])
            if "first" in fields:
                out[fields["case"] + "-first"] = float(fields["first"])
    return out
k, p = times(sys.argv[1]), times(sys.argv[2])
targets = {"png": 20, "pan": 30}
for case in ("png", "pan"):
    ratio = p[case] / k[case]
    print("%-4s korvane=%.4fs matplotlib=%.4fs ratio=%.1f target>=%d %s"
          % (case, k[case], p[case], ratio, targets[case], "met" if ratio >= targets[case] else "short"))
# The first draw of a length allocates its traces; later ones reuse them.
print("png  first draw: korvane=%.4fs ratio=%.1f" % (k["png-first"], p["png"] / k["png-first"]))
PY
