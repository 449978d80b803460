#!/usr/bin/python3
"""The peer of bench_search: the same glitch search written with numpy's whole-array steps.

The state with hysteresis: the samples beyond the band on either side, and where that side
changes; the crossing between the sample of a change and the one before; the pulses between
consecutive crossings narrower than 20 ns. Best of 3, the file read not timed.
"""
import sys
import time

import numpy as np

DT = 1e-9
LEVEL, HALF_BAND = 0.0, 20.0  # codes
WIDTH = 20e-9


def glitches(x):
    below = x < LEVEL - HALF_BAND
    above = x > LEVEL + HALF_BAND
    fixed = np.flatnonzero(below | above)
    states = above[fixed]
    change = fixed[np.flatnonzero(states[1:] != states[:-1]) + 1]
    a = x[change - 1].astype(np.float64)
    b = x[change].astype(np.float64)
    t = change - 1 + (LEVEL - a) / (b - a)
    widths = np.diff(t) * DT
    return np.flatnonzero(widths < WIDTH)


def main():
    codes = np.fromfile(sys.argv[1], dtype="<i2")
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        found = glitches(codes)
        best = min(best, time.perf_counter() - t0)
    print("points=%d" % codes.size)
    print("seconds=%.4f" % best)
    print("hits=%d" % found.size)


if __name__ == "__main__":
    main()
