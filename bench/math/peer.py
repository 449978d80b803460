#!/usr/bin/python3
"""The peer of bench_math: numpy and scipy on the same codes.

usage: peer.py FILE N sub|lowpass CUTOFF REPS

Reads the two channels' N little-endian 16-bit codes each from FILE and
times, best of REPS, what a script computes from them in volts:
  sub      CH1 - CH2 into float32 (each channel's codes times its scale first)
  lowpass  CH1 through scipy.signal.sosfiltfilt with a 4th-order Butterworth
           low-pass of CUTOFF Hz, designed outside the timing
Prints seconds=, mean= and rms= of the result.
"""
import sys
import time

import numpy as np
from scipy import signal

DT = 1e-8
STEP = np.float32(1.0 / 3200)  # 1 V per division, 15-bit data


def main():
    path, n, what, cutoff, reps = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
    codes = np.fromfile(path, dtype="<i2", count=2 * n).reshape(2, n)
    if what == "lowpass":
        sos = signal.butter(4, cutoff, btype="low", fs=1 / DT, output="sos")
        ch1 = codes[0].astype(np.float32) * STEP

    def work():
        if what == "sub":
            return np.subtract(codes[0] * STEP, codes[1] * STEP, dtype=np.float32)
        return signal.sosfiltfilt(sos, ch1)

    best = float("inf")
    for _ in range(reps):
        result = None
        t0 = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - t0)
    print(f"seconds={best:.6f}\nmean={result.mean(dtype=np.float64):.6f}\n"
          f"rms={np.sqrt(np.mean(np.square(result, dtype=np.float64))):.6f}")


if __name__ == "__main__":
    main()
