#!/usr/bin/python3
"""The peer of bench_plot: matplotlib (Agg) plotting the same codes.

Reads the 2 x N little-endian 16-bit codes that bench_plot wrote (--codes) and
times, best of 3, (1) converting them, plotting both channels with a second
value axis and a legend, and writing a PNG of the same size, and (2) a redraw of
a one-channel plot after panning its time axis by a tenth of its span. Only the
work is timed, not the interpreter's start-up or the file read.
"""
import argparse
import os
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.style  # noqa: E402
import numpy as np  # noqa: E402

# matplotlib's own setting for large data: simplified paths drawn in chunks.
matplotlib.style.use("fast")

DT = 1e-8
STEP = np.float32(1.0 / 25)  # 1 V per division, 8-bit data


def best_of_3(work):
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - t0)
    return best


def figure(width, height):
    return plt.figure(figsize=(width / 100, height / 100), dpi=100, facecolor="white")


def time_values(n):
    return -n * DT / 2 + np.arange(n) * DT


def to_png(codes, width, height, out):
    n = codes.shape[1]
    fig = figure(width, height)
    ax = fig.add_subplot(111)
    t = time_values(n)
    lines = []
    for s, colour in enumerate(("#C0B020", "#0060FF")):
        axis = ax if s == 0 else ax.twinx()
        values = codes[s].astype(np.float32) * STEP
        lines += axis.plot(t, values, "-", color=colour, label="CH%d" % (s + 1))
        axis.set_ylabel("CH%d Units: V" % (s + 1))
        axis.set_ylim(-4, 4)
        axis.set_xlim(t[0], -t[0])
    ax.set_xlabel("Time (sec)")
    ax.legend(lines, [line.get_label() for line in lines], loc="upper right")
    fig.tight_layout()
    fig.savefig(out, dpi=100, pil_kwargs={"compress_level": 1})  # as Korvane saves
    plt.close(fig)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--codes", required=True)
    p.add_argument("--points", type=int, default=10000000)
    p.add_argument("--size", default="1000x600")
    p.add_argument("--out", default=tempfile.gettempdir())
    a = p.parse_args()
    width, height = (int(v) for v in a.size.split("x"))
    codes = np.fromfile(a.codes, dtype="<i2").reshape(2, a.points)
    out = os.path.join(a.out, "peer_plot.png")

    png = best_of_3(lambda: to_png(codes, width, height, out))

    fig = figure(width, height)
    ax = fig.add_subplot(111)
    t = time_values(a.points)
    ax.plot(t, codes[0].astype(np.float32) * STEP, "-", color="#C0B020")
    ax.set_xlim(t[0], -t[0])
    ax.set_ylim(-4, 4)
    fig.canvas.draw()
    span = -2 * t[0]

    def pan():
        lo, hi = ax.get_xlim()
        ax.set_xlim(lo + span / 10, hi + span / 10)
        fig.canvas.draw()

    redraw = best_of_3(pan)
    print("case=png points=%d channels=2 size=%s seconds=%.4f" % (a.points, a.size, png))
    print("case=pan points=%d size=%s seconds=%.4f" % (a.points, a.size, redraw))


if __name__ == "__main__":
    main()
