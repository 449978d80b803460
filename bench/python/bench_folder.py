"""open_folder's side of bench/run and its peer, on one folder of recorded files.

  bench_folder.py make DIR PORT COUNT   COUNT records of CH1 and CH2 from korvane-sim into DIR
  bench_folder.py dask DIR              open_folder, mean/max/rms of every channel, dask's threads
  bench_folder.py cluster DIR           the same on a dask.distributed LocalCluster of 2 processes
  bench_folder.py loop DIR              the peer: a loop of korvane.load and numpy

Each figure run prints "seconds=" (the work, after imports and any cluster start)
and "check=" (the sum of all the figures, the same on every side); the imports
come before the clock on every side. Needs
PYTHONPATH=<build>/python.
"""
import sys
import time

import numpy as np

import korvane


def make(folder, port, count):
    with korvane.open(f"TCPIP0::127.0.0.1::{port}::SOCKET") as scope:
        korvane.record_to_folder(scope, folder, count=int(count), channels=(1, 2))


def report(seconds, stats):
    print(f"seconds={seconds:.6f}\ncheck={sum(float(v) for v in stats):.9g}")


def on_dask(folder, **compute):
    # Imported before the clock starts, as korvane and numpy are for the loop.
    import dask
    import dask.array  # noqa: F401
    import xarray  # noqa: F401
    t0 = time.perf_counter()
    ds = korvane.open_folder(folder)
    stats = []
    for name in ds.data_vars:
        x = ds[name].data.astype(np.float64)
        stats += [x.mean(), x.max(), np.sqrt((x * x).mean())]
    stats = dask.compute(*stats, **compute)
    report(time.perf_counter() - t0, stats)


def cluster(folder):
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=":0") as c, Client(c):
        on_dask(folder)


def loop(folder):
    t0 = time.perf_counter()
    files = korvane._korvane._recorded_files(folder)
    sums, tops, squares, n = {}, {}, {}, {}
    for path in files:
        rec = korvane.load(path)
        for name in rec.channels:
            v = rec[name].values().astype(np.float64)
            sums[name] = sums.get(name, 0.0) + v.sum()
            squares[name] = squares.get(name, 0.0) + (v * v).sum()
            tops[name] = max(tops.get(name, -np.inf), v.max())
            n[name] = n.get(name, 0) + v.size
    stats = []
    for name in sums:
        stats += [sums[name] / n[name], tops[name], np.sqrt(squares[name] / n[name])]
    report(time.perf_counter() - t0, stats)


def main(argv):
    modes = {"make": make, "dask": lambda d: on_dask(d, scheduler="threads"), "cluster": cluster, "loop": loop}
    if len(argv) < 3 or argv[1] not in modes:
        print(__doc__, file=sys.stderr)
        return 2
    modes[argv[1]](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
