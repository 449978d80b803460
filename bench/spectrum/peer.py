#!/usr/bin/python3
"""The peer of bench_spectrum: numpy doing the same spectrum of the same codes.

usage: peer.py FILE N SIZE REPS

Reads the first N little-endian 16-bit codes of FILE and times, best of REPS,
the Hann-windowed magnitude spectrum in dBV RMS with numpy.fft.rfft: one
transform when N equals SIZE, otherwise the power averaged over segments of
SIZE codes, half overlapping (Welch). The window is made once, outside the
timing, as Korvane keeps its windows. Prints seconds=, peak_hz=, peak_dbv=.
"""
import sys
import time

import numpy as np

DT = 1e-8
STEP = 1.0 / 25  # 1 V per division, 8-bit data


def main():
    path, n, size, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    codes = np.fromfile(path, dtype="<i2", count=n)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(size) / size)
    scale = np.sqrt(2.0) / w.sum()

    def spectrum():
        if n == size:
            return 20 * np.log10(np.abs(np.fft.rfft(codes * (STEP * w))) * scale)
        hop = size // 2
        power = np.zeros(size // 2 + 1)
        segments = (n - size) // hop + 1
        for s in range(segments):
            power += np.abs(np.fft.rfft(codes[s * hop:s * hop + size] * (STEP * w))) ** 2
        return 10 * np.log10(power / segments) + 20 * np.log10(scale)

    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        db = spectrum()
        best = min(best, time.perf_counter() - t0)
    k = int(np.argmax(db[3:])) + 3
    print(f"seconds={best:.6f}\npeak_hz={k / (size * DT):.1f}\npeak_dbv={db[k]:.3f}")


if __name__ == "__main__":
    main()
