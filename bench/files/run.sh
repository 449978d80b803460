#!/usr/bin/env bash
# Generates the benchmark files, times Korvane and the peer (pandas / numpy) on
# each, and prints the ratios. Usage: bench/files/run.sh [BUILD_DIR] [DATA_DIR]
# Needs python3-pandas and python3-numpy.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
if [ -n "${2:-}" ]; then
    data="$2"  # kept: the files are generated once and reused
else
    data="$(mktemp -d)"
    trap 'rm -rf "$data"' EXIT
fi
bin="$build/bench/files"
n=10000000
python="${PYTHON:-/usr/bin/python3}"  # the Debian interpreter, where python3-pandas lives

[ -f "$data/fast1.csv" ] || "$bin/bench_files_gen" fast1 "$data/fast1.csv" $n
[ -f "$data/fast2.csv" ] || "$bin/bench_files_gen" fast2 "$data/fast2.csv" $n
[ -f "$data/detail.csv" ] || "$bin/bench_files_gen" detail "$data/detail.csv" $n
[ -f "$data/big.lsf" ] || "$bin/bench_files_gen" lsf "$data/big.lsf" $((10 * n))

seconds() { sed -n 's/^seconds=//p; s/^cpu_seconds=//p' | tr '\n' ' '; }
report() {  # name "wall cpu" (ours) "wall cpu" (peer) target
    "$python" - "$@" <<'PY'
import sys
name, ours, peer, target = sys.argv[1:5]
(ow, oc), (pw, pc) = map(float, ours.split()), map(float, peer.split())
print(f"{name:<24} korvane {ow:7.3f} s (cpu {oc:7.3f})   peer {pw:7.3f} s (cpu {pc:7.3f})"
      f"   peer/korvane {pw / ow:6.2f} (cpu {pc / oc:6.2f})   target {target}")
PY
}

for f in fast1 fast2 detail; do
    ours=$("$bin/bench_files" load "$data/$f.csv" | seconds)
    peer=$("$python" "$here/peer.py" load-csv "$data/$f.csv" 27 | seconds)
    report "load $f.csv (10 M)" "$ours" "$peer" ">= 10"
done
for f in fast1 fast2; do
    ours=$("$bin/bench_files" save "$data/$f.csv" "$data/out-ours.csv" | seconds)
    peer=$("$python" "$here/peer.py" save-csv "$data/$f.csv" 27 "$data/out-peer.csv" | seconds)
    report "save $f.csv (10 M)" "$ours" "$peer" ">= 10"
done
ours=$("$bin/bench_files" load "$data/big.lsf" | seconds)
peer=$("$python" "$here/peer.py" load-lsf "$data/big.lsf" | seconds)
report "load big.lsf (100 M)" "$ours" "$peer" ">= 0.67 (within 1.5x)"
rm -f "$data/out-ours.csv" "$data/out-peer.csv"
