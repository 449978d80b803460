#!/usr/bin/env python3
"""h5py on the same arrays as bench_hdf5: what a user would write by hand.

  peer.py save CODES N OUT [REPEAT]   four datasets from the codes, as h5py writes them by default
  peer.py load FILE [REPEAT]          every channel of a saved file read whole
  peer.py session-save CODES N M OUT [REPEAT]   the datasets of bench_hdf5's session: shown/CH1..CH4
                                      of N codes and pinned/0001..0010/CH1 of M, int16, chunked as
                                      Korvane chunks them (1 Mi samples, or the whole dataset when shorter)
  peer.py session-load FILE [REPEAT]  every dataset of a session read whole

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


CHUNK = 1 << 20
PINNED = 10


def fsync(path):
    if os.environ.get("PEER_FSYNC"):
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def session_save(codes_path, n, m, out, repeat=3):
    codes = np.fromfile(codes_path, dtype="<i2", count=4 * n).reshape(4, n)

    def dataset(group, name, values):
        group.create_dataset(name, data=values, chunks=(max(1, min(len(values), CHUNK)),))

    def work():
        with h5py.File(out, "w") as f:
            shown = f.create_group("shown")
            for c in range(4):
                dataset(shown, f"CH{c + 1}", codes[c])
            pinned = f.create_group("pinned")
            for k in range(PINNED):
                start = (k // 4) * m
                dataset(pinned.create_group(f"{k + 1:04d}"), "CH1", codes[k % 4, start:start + m])
        fsync(out)
    return best_of(repeat, work)


def session_load(path, repeat=3):
    def work():
        arrays = []
        with h5py.File(path, "r") as f:
            f.visititems(lambda name, obj: arrays.append(obj[:]) if isinstance(obj, h5py.Dataset) else None)
        assert len(arrays) == 4 + PINNED, len(arrays)
        return arrays
    return best_of(repeat, work)


def main(argv):
    if argv[1] == "save":
        seconds = save(argv[2], int(argv[3]), argv[4], *map(int, argv[5:6]))
    elif argv[1] == "session-save":
        seconds = session_save(argv[2], int(argv[3]), int(argv[4]), argv[5], *map(int, argv[6:7]))
    elif argv[1] == "session-load":
        seconds = session_load(argv[2], *map(int, argv[3:4]))
    elif argv[1] == "load":
        seconds = load(argv[2], *map(int, argv[3:4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(f"seconds={seconds:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
