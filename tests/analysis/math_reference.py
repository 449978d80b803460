#!/usr/bin/python3
"""numpy/scipy answers for the math channel tests.

Usage: math_reference.py FOLDER N DT EXPR...
Reads FOLDER/channels.bin (the channels' values, float32, N each, CH1 first)
and writes FOLDER/<k>.bin (float64) for the k-th expression, computed the
way a numpy/scipy user would.
"""
import sys

import numpy as np
from scipy import integrate, signal


def running_mean(x, width):
    """Mean of x[i - width//2 .. i + (width-1)//2], over the samples there are."""
    n = x.size
    c = np.concatenate([[0.0], np.cumsum(x, dtype=np.float64)])
    i = np.arange(n)
    lo = np.maximum(i - width // 2, 0)
    hi = np.minimum(i + (width - 1) // 2, n - 1)
    return (c[hi + 1] - c[lo]) / (hi - lo + 1)


def main():
    folder, n, dt = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    fs = 1 / dt
    v = np.fromfile(folder + "/channels.bin", dtype=np.float32).reshape(-1, n)
    ch1, ch2, ch3 = v[0], v[1], v[2]
    d1 = ch1.astype(np.float64)

    def lowpass(x, f):
        return signal.sosfiltfilt(signal.butter(4, f, btype="low", fs=fs, output="sos"), x.astype(np.float64))

    def highpass(x, f):
        return signal.sosfiltfilt(signal.butter(4, f, btype="high", fs=fs, output="sos"), x.astype(np.float64))

    cases = {
        "CH1-CH2": lambda: ch1 - ch2,
        "CH1*CH2": lambda: ch1 * ch2,
        "-CH3": lambda: -ch3,
        "2.5*CH1+0.1": lambda: np.float32(2.5) * ch1 + np.float32(0.1),
        "lowpass(CH1, 1e4)": lambda: lowpass(ch1, 1e4),
        "lowpass(CH3, 20)": lambda: lowpass(ch3, 20),
        "highpass(CH2, 50)": lambda: highpass(ch2, 50),
        "highpass(CH1, 3e5)": lambda: highpass(ch1, 3e5),
        "d(CH1)": lambda: np.gradient(d1, dt),
        "integ(CH1)": lambda: integrate.cumulative_trapezoid(d1, dx=dt, initial=0),
        "abs(CH1)": lambda: np.abs(ch1),
        "avg(CH1, 16)": lambda: running_mean(d1, 16),
        "avg(CH2, 1)": lambda: ch2,
        "avg(CH3, 5)": lambda: running_mean(ch3.astype(np.float64), 5),
        "lowpass(CH1-CH2, 2e4)*2": lambda: 2 * lowpass(ch1 - ch2, 2e4),
        "abs(CH1)*CH3/4 - CH2*(CH3+1)": lambda: np.abs(ch1) * ch3 / np.float32(4) - ch2 * (ch3 + np.float32(1)),
        "d(lowpass(CH1, 1e4))": lambda: np.gradient(lowpass(ch1, 1e4), dt),
    }
    for k, expr in enumerate(sys.argv[4:]):
        np.asarray(cases[expr](), dtype=np.float64).tofile(f"{folder}/{k}.bin")


if __name__ == "__main__":
    main()
