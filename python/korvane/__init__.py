"""Korvane for scripts: capture from an oscilloscope, read and write its waveform
files, measure and transform records, all into numpy without copies.

    import korvane
    with korvane.open("TCPIP0::127.0.0.1::5025::SOCKET") as scope:
        rec = scope.capture(channels=(1, 3))
    w = rec["CH1"]
    w.codes                      # read-only int16 view of the samples
    w.values(), w.times()        # in the channel's unit, and in seconds
    korvane.measure(w)           # the keys of `korvane-cli measure --json`
    korvane.spectrum(w).peak     # (Hz, dBV)
    rec.save("out.h5")

Every failure raises korvane.Error (TimeoutError, ConnectionLostError and
RejectedFileError below it) with the line korvane-cli prints. Long work runs
off the GIL and stops on Ctrl-C with KeyboardInterrupt.
"""
import os

from ._korvane import (  # noqa: F401
    CaptureSeries,
    ConnectionLostError,
    Error,
    Instrument,
    Record,
    RejectedFileError,
    Spectrum,
    TimeoutError,
    Waveform,
    __version__,
    _layout,
    _recorded_files,
    _stamp,
    console,
    list_resources,
    load,
    measure,
    open,
    record_to_folder,
    spectrum,
)

__all__ = [
    "CaptureSeries", "ConnectionLostError", "Error", "Instrument", "Record", "RejectedFileError", "Spectrum",
    "TimeoutError", "Waveform", "console", "list_resources", "load", "measure", "open", "open_folder",
    "record_to_folder", "spectrum",
]

_MISSING = ("korvane.open_folder needs xarray and dask: on Debian, "
            "sudo apt install python3-xarray python3-dask")


def open_folder(path):
    """A folder written by record_to_folder (or korvane-cli capture --count, or the
    window's Record to folder) as one lazy xarray.Dataset.

    One variable per channel ("CH1", ...) along the dimension "sample", in the
    channel's unit (float32, attribute "unit"), a dask array chunked per file, and a
    "time" coordinate in seconds from the first record's capture: each record's own
    time axis (t0 + i * dt) moved to the moment its file name says it was captured.
    ds.swap_dims(sample="time") makes time the index (it is then computed at once). The files are read only when
    values are computed, so an archive larger than memory can be worked on with
    dask's schedulers, locally or on a cluster. HDF5 files are described from their
    attributes alone; CSV files are read once to learn their length.

    Needs python3-xarray and python3-dask (optional for the rest of the module).
    """
    try:
        import dask
        import dask.array as da
        import numpy as np
        import xarray as xr
    except ImportError as e:
        raise ImportError(_MISSING) from e

    files = _recorded_files(os.fspath(path))
    if not files:
        raise Error(f"{os.fspath(path)}: no recorded files (DS<sequence>_<time>.h5 or .csv)")
    layouts = [_layout(f) for f in files]
    names = [c[0] for c in layouts[0][1]]
    for f, (_, channels) in zip(files, layouts):
        if [c[0] for c in channels] != names:
            raise Error(f"{f}: holds channels {[c[0] for c in channels]}, the folder's first file {names}")
    start = _stamp(files[0])[1]

    def values(file, name):
        return load(file)[name].values()

    data = {name: [] for name in names}
    axis = []
    for f, (n, channels) in zip(files, layouts):
        shift = _stamp(f)[1] - start
        for name in names:
            data[name].append(da.from_delayed(dask.delayed(values)(f, name), shape=(n,), dtype=np.float32))
        # Channels of a record share its time base: the first one's stands for them all.
        _, _, _, dt, t0 = channels[0]
        axis.append((da.arange(n, chunks=n, dtype=np.float64) * dt + t0) + shift)
    units = {c[0]: c[2] for c in layouts[0][1]}
    variables = {name: ("sample", da.concatenate(data[name]), {"unit": units[name]}) for name in names}
    # "time" is a coordinate beside the "sample" dimension rather than its index:
    # an index would be computed at once, 8 bytes for every sample of the archive.
    return xr.Dataset(variables, coords={"time": ("sample", da.concatenate(axis), {"unit": "s"})},
                      attrs={"files": [os.path.basename(f) for f in files]})
