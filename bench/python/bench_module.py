"""The korvane module's side of the Python rows of bench/run.

  bench_module.py capture PORT [REPEAT]   1 x 20 M capture of CH1 into a numpy array, best time
  bench_module.py volts PORT [REPEAT]     the same capture into float32 volts (w.values()), best time
  bench_module.py rss PORT                one capture of CH1; peak resident memory in MB
  bench_module.py load FILE [REPEAT]      korvane.load, every channel's codes as arrays, best time

Prints "name=value" lines. Needs PYTHONPATH=<build>/python.
"""
import resource
import sys
import time

import numpy as np

import korvane


def resource_name(port):
    return f"TCPIP0::127.0.0.1::{port}::SOCKET"


def best_of(repeat, work):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - t0)
    return best


def capture(port, repeat=3):
    with korvane.open(resource_name(port)) as scope:
        arrays = []

        def work():
            codes = scope.capture(channels=(1,))["CH1"].codes
            arrays.append(codes.shape)  # the array exists; nothing is copied
        seconds = best_of(repeat, work)
    print(f"seconds={seconds:.6f}")


def volts(port, repeat=3):
    with korvane.open(resource_name(port)) as scope:
        def work():
            v = scope.capture(channels=(1,))["CH1"].values()
            assert v.dtype == np.float32
        seconds = best_of(repeat, work)
    print(f"seconds={seconds:.6f}")


def peak_mb():
    """In MB of 10^6 bytes, as the C++ rows count (ru_maxrss is in KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6


def rss(port):
    with korvane.open(resource_name(port)) as scope:
        baseline = peak_mb()  # the interpreter, numpy and the module, before any record
        codes = scope.capture(channels=(1,))["CH1"].codes
        assert isinstance(codes, np.ndarray)
        peak = peak_mb()
    print(f"peak_mb={peak:.1f}\nbaseline_mb={baseline:.1f}\nrecord_mb={peak - baseline:.1f}\n"
          f"payload_mb={codes.nbytes / 1e6:.1f}")


def load(path, repeat=3):
    def work():
        rec = korvane.load(path)
        return [rec[name].codes for name in rec.channels]
    print(f"seconds={best_of(repeat, work):.6f}")


def main(argv):
    if len(argv) < 3 or argv[1] not in ("capture", "volts", "rss", "load"):
        print(__doc__, file=sys.stderr)
        return 2
    {"capture": capture, "volts": volts, "rss": rss, "load": load}[argv[1]](argv[2], *map(int, argv[3:4]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
