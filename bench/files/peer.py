#!/usr/bin/env python3
"""The tools a user would otherwise reach for, on the same files as bench_files.

  peer.py load-csv FILE HEADER_LINES [REPEAT]
  peer.py save-csv FILE_IN HEADER_LINES FILE_OUT [REPEAT]
  peer.py load-lsf FILE [REPEAT]

Prints the best time of the work itself as "seconds=<x>" (and the best
processor time as "cpu_seconds=<x>"): pandas.read_csv of
the numbers (header rows skipped), DataFrame.to_csv of the same codes, and
numpy.fromfile plus the position-code subtraction for LSF.
"""
import os
import sys
import time

import numpy as np
import pandas as pd


def best_of(repeat, work):
    """Best wall-clock and best processor time of the work."""
    best, best_cpu = float("inf"), float("inf")
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        work()
        best_cpu = min(best_cpu, time.process_time() - c0)
        best = min(best, time.perf_counter() - t0)
    return best, best_cpu


def load_csv(path, skip, repeat=3):
    return best_of(repeat, lambda: pd.read_csv(path, skiprows=skip, header=None))


def save_csv(path, skip, out, repeat=3):
    frame = pd.read_csv(path, skiprows=skip, header=None)
    # The codes: field 2c of each channel (the other fields are blank).
    codes = frame.iloc[:, [c for c in range(0, frame.shape[1], 2) if frame[c].notna().all()]].astype(np.int32)

    def work():
        codes.to_csv(out, header=False, index=False)
        if os.environ.get("PEER_FSYNC"):  # as durable as Korvane's save
            fd = os.open(out, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
    return best_of(repeat, work)


def load_lsf(path, repeat=3):
    with open(path, "rb") as f:
        line = f.readline()
        marker = f.read(2)
        offset = len(line) + 2 + int(marker[1:2])
    entries = line.decode().split(";")
    field = lambda i: float(entries[i].split(",")[1])
    bits = int(entries[24].split(",")[1]) - 8
    step = field(12) / (25 * 2 ** bits)
    position = np.int32(int(field(13) / step) + 2 ** (bits + 7))
    return best_of(repeat, lambda: np.subtract(np.fromfile(path, dtype="<i2", offset=offset), position,
                                               dtype=np.int32))


def main(argv):
    kind = argv[1]
    if kind == "load-csv":
        seconds = load_csv(argv[2], int(argv[3]), *map(int, argv[4:5]))
    elif kind == "save-csv":
        seconds = save_csv(argv[2], int(argv[3]), argv[4], *map(int, argv[5:6]))
    elif kind == "load-lsf":
        seconds = load_lsf(argv[2], *map(int, argv[3:4]))
    else:
        raise SystemExit(__doc__)
    print(f"seconds={seconds[0]:.6f}")
    print(f"cpu_seconds={seconds[1]:.6f}")


if __name__ == "__main__":
    main(sys.argv)
