#!/usr/bin/env python3
"""numpy and zipfile on the same codes as bench_hdf5's .sr save: the sigrok
session export a user would write by hand, at the same deflate level and with
the same members (1 Mi float32 samples per analog-1-N-M chunk).

  peer.py save CODES N OUT [REPEAT]   values = codes * scale as float32, zipped
  peer.py load FILE [REPEAT]          every channel's chunks read into float32 arrays

Prints the best time of the work itself as "seconds=<x>".
"""
import os
import re
import sys
import time
import zipfile

import numpy as np

LEVEL = 1          # Korvane's deflate level for analog chunks
CHUNK = 1 << 20    # samples per chunk, as Korvane writes them
SCALE = np.float32(0.5 / 25)  # bench_hdf5's records: 0.5 V/div, 8 bits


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
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=LEVEL) as z:
            z.writestr("version", "2")
            z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\nsamplerate=1 GHz\n"
                       "total analog=4\n" + "".join(f"analog{c + 1}=CH{c + 1}\n" for c in range(4)))
            for c in range(4):
                values = codes[c].astype("<f4") * SCALE
                for m, start in enumerate(range(0, n, CHUNK)):
                    z.writestr(f"analog-1-{c + 1}-{m + 1}", values[start:start + CHUNK].tobytes())
        fd = os.open(out, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    return best_of(repeat, work)


def load(path, repeat=3):
    pattern = re.compile(r"analog-1-(\d+)-(\d+)$")

    def work():
        with zipfile.ZipFile(path) as z:
            chunks = {}
            for name in z.namelist():
                m = pattern.match(name)
                if m:
                    chunks.setdefault(int(m[1]), []).append((int(m[2]), name))
            return [np.concatenate([np.frombuffer(z.read(name), dtype="<f4") for _, name in sorted(members)])
                    for _, members in sorted(chunks.items())]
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
