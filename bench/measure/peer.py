#!/usr/bin/python3
"""The peer of bench_measure: numpy on the same 16-bit codes.

Times, best of 3, what a script would compute for one channel: maximum,
minimum, mean, RMS and standard deviation of the values, and the rising
crossings of the 50 % level between the extremes (their count and mean
spacing). Only the work is timed, not the file read.
"""
import sys
import time

import numpy as np

STEP = 1.0 / 25  # 1 V per division, 8-bit data
DT = 1e-8


def work(codes):
    mx = int(codes.max())
    mn = int(codes.min())
    x = codes.astype(np.float64)
    mean = x.mean()
    rms = np.sqrt(np.dot(x, x) / x.size)
    std = x.std()
    above = codes > (mx + mn) / 2
    rising = np.flatnonzero(above[1:] & ~above[:-1])
    period = (rising[-1] - rising[0]) / (rising.size - 1) * DT if rising.size > 1 else None
    return mx * STEP, mn * STEP, mean * STEP, rms * STEP, std * STEP, rising.size, period


def main():
    codes = np.fromfile(sys.argv[1], dtype="<i2")
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        result = work(codes)
        best = min(best, time.perf_counter() - t0)
    print("points=%d" % codes.size)
    print("seconds=%.4f" % best)
    print("crossings=%d" % result[5])


if __name__ == "__main__":
    main()
