#!/usr/bin/python3
"""The peer of korvane-cli decode: sigrok-cli running the same UART decoder on
the same samples, thresholded in advance into a logic .sr file.

  peer.py sr INPUT.h5 OUTPUT.sr     threshold CH1 half way between its extremes
                                    (the clean edges of the bench signal need no
                                    hysteresis) and write a sigrok session file
  peer.py run FILE.sr BAUD REPS     time sigrok-cli decoding it, best of REPS

Prints "name=value" lines.
"""
import subprocess
import sys
import time
import zipfile

import h5py
import numpy as np


def write_sr(source, target):
    with h5py.File(source) as f:
        ds = f["CH1"]
        codes = ds[:]
        dt = float(ds.attrs["dt"]) if "dt" in ds.attrs else None
    if dt is None:
        raise SystemExit("no dt attribute on CH1")
    mid = (int(codes.max()) + int(codes.min())) / 2
    logic = (codes > mid).astype(np.uint8)
    rate = round(1 / dt)
    metadata = ("[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=1\n"
                f"samplerate={rate} Hz\ntotal analog=0\nprobe1=rx\nunitsize=1\n")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("version", "2")
        z.writestr("metadata", metadata)
        # sigrok's own files hold the samples in pieces of at most 4 MB.
        piece = 4 << 20
        for k, at in enumerate(range(0, logic.size, piece)):
            z.writestr(f"logic-1-{k + 1}", logic[at:at + piece].tobytes())
    print(f"points={codes.size}")
    print(f"samplerate={rate}")


def run(sr, baud, reps):
    best = float("inf")
    lines = 0
    for _ in range(reps):
        t0 = time.perf_counter()
        out = subprocess.run(["sigrok-cli", "-i", sr, "-P", f"uart:baudrate={baud}:rx=rx", "-A", "uart=rx-data"],
                             check=True, capture_output=True, text=True).stdout
        best = min(best, time.perf_counter() - t0)
        lines = len(out.splitlines())
    print(f"seconds={best:.4f}")
    print(f"annotations={lines}")


def main():
    if sys.argv[1] == "sr":
        write_sr(sys.argv[2], sys.argv[3])
    else:
        run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))


if __name__ == "__main__":
    main()
