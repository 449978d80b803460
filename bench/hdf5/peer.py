#!/usr/bin/env python3
"""h5py on the same arrays as bench_hdf5: what a user would write by hand.

  peer.py save CODES N OUT [REPEAT]   four datasets from the codes, as h5py writes them by default
  peer.py load FILE [REPEAT]          every channel of a saved file read whole

Prints the best time of the work itself as "seconds=<x>".
"""
import os
import sys
import time

import h5py
import numpy as np


def best_of(repeat, work):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - t0)
    return best


def save(codes_path, n, out, repeat=3):
    codes = np.fromfile(codes_path, dtype="<i2", count=4 * n).reshape(4, n)

    def work():
        with h5py.File(out, "w") as f:
            for c in range(4):
                f.create_dataset(f"CH{c + 1}", data=codes[c])
        if os.environ.get("PEER_FSYNC"):
            fd = os.open(out, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
    return best_of(repeat, work)


def load(path, repeat=3):
    def work():
        with h5py.File(path, "r") as f:
            return [f[name][:] for name in f.attrs["channels"]]
    return best_of(repeat, work)


def main(argv):
    if argv[1] == "save":
        seconds = save(argv[2], int(argv[3]), argv[4], *map(int, argv[5:6]))
    elif argv[1] == "load":
        seconds = load(argv[2], *map(int, argv[3:4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(f"seconds={seconds:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
