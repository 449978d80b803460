"""Korvane for scripts: capture from an oscilloscope, read and write its waveform
files, measure, transform and decode records, all into numpy without copies.

    import korvane
    with korvane.open("TCPIP0::127.0.0.1::5025::SOCKET", timeout=2) as scope:
        scope.write(":TIM:SCAL 1e-3")
        rec = scope.capture(channels=(1, 3))
    w = rec["CH1"]
    w.codes                      # read-only int16 view of the samples
    w.values(), w.times()        # in the channel's unit, and in seconds
    korvane.measure(w)           # the keys of `korvane-cli measure --json`
    korvane.spectrum(w).peak     # (Hz, dBV)
    korvane.math(rec, "CH1-CH3") # a computed Waveform
    korvane.decode(rec, "uart:baudrate=115200", rx="CH1")
    rec.save("out.h5")
    h = korvane.History()        # records kept within a memory budget
    h.pin(h.add(rec).sequence, label="the glitch")

Every failure raises korvane.Error (TimeoutError, ConnectionLostError and
RejectedFileError below it) with the line korvane-cli prints. Long work runs
off the GIL and stops on Ctrl-C with KeyboardInterrupt.
"""
import os as _os

import numpy as _np

from ._korvane import (
    CaptureSeries,
    ConnectionLostError,
    Error,
    History,
    HistoryEntry,
    Instrument,
    Record,
    RejectedFileError,
    Spectrum,
    TimeoutError,
    Waveform,
    __version__,
    console,
    formats,
    list_resources,
    load,
    math,
    measure,
    open,
    record_to_folder,
    spectrum,
)
from . import _korvane

__all__ = [
    "CaptureSeries", "ConnectionLostError", "Error", "History", "HistoryEntry", "Instrument", "Record", "RejectedFileError", "Spectrum",
    "TimeoutError", "Waveform", "console", "decode", "decode_chunks", "formats", "list_resources", "load", "math",
    "measure", "open", "open_folder", "record_to_folder", "search", "spectrum",
]

# Session files: the records of a session with their labels, and sessions the window opens.
from ._korvane import Reference, Session, SessionRecord, open_session, save_session  # noqa: E402

__all__ += ["Reference", "Session", "SessionRecord", "open_session", "save_session"]


def _repr_png_(self):
    """The record drawn as `korvane-cli render` draws it (800 x 400), as PNG bytes: what a notebook shows."""
    from . import _picture  # Qt Widgets, only when a record is drawn
    return _picture.png(self)


Record._repr_png_ = _repr_png_
del _repr_png_


def __dir__():
    return sorted(__all__ + ["__version__"])


def _annotations(columns):
    """The structured array of decode's columns."""
    texts = {k: _np.array(columns[k], dtype=str) if len(columns[k]) else _np.array([], dtype="U1")
             for k in ("decoder", "class", "text")}
    out = _np.empty(len(columns["start"]), dtype=[
        ("start", "f8"), ("end", "f8"), ("first", "u8"), ("last", "u8"),
        ("decoder", texts["decoder"].dtype), ("class", texts["class"].dtype), ("text", texts["text"].dtype)])
    for key in ("start", "end", "first", "last"):
        out[key] = columns[key]
    for key, values in texts.items():
        out[key] = values
    return out


def decode(record, protocol, *, threshold=None, range=None, annotations=None, **roles):
    """Decodes channels of a record as `korvane-cli decode` does; the annotations as a numpy structured array.

    protocol: a decoder stack, "uart:baudrate=115200" or "i2c/eeprom24xx" (options
    after ":" separated by "," or ":"). roles: the channel of each role of the bottom
    decoder, by name or index (rx="CH1", scl="CH1", sda="CH2"). threshold: the level
    between low and high in the channel's unit, a number, (low, high) or "LOW:HIGH"
    (default: half way between the channel's two levels, with hysteresis).
    range=(t0, t1) in seconds; annotations: the classes to keep ("rx-data", ...).

    Fields: start, end (seconds on the record's time axis), first, last (sample
    indices), decoder, class, text (the longest text). Invalid choices raise
    ValueError naming what is valid. Off the GIL; Ctrl-C stops it. For outputs
    too large to hold, see decode_chunks.
    """
    return _annotations(_korvane._decode(record, protocol, threshold=threshold, range=range,
                                         annotations=annotations, **roles))


def decode_chunks(record, protocol, *, chunk=65536, threshold=None, range=None, annotations=None, **roles):
    """As decode, but yields the annotations in structured arrays of up to `chunk` each,
    while the decoder runs on: memory stays bounded whatever the output's size.
    Stopping the iteration (or Ctrl-C) stops the decoder."""
    # The request is checked here, at the call; the decoder starts at once.
    batches = _korvane._decode_chunks(record, protocol, chunk=chunk, threshold=threshold, range=range,
                                      annotations=annotations, **roles)
    return (_annotations(columns) for columns in batches)


def search(waveform, condition, argument=None, *, level=None, low=None, high=None, hysteresis=None, polarity=None,
           time=None, text=None, range=None, max=None):
    if condition != "decoded" or not isinstance(waveform, _np.ndarray):
        if text is not None:
            raise ValueError("text belongs to the decoded condition, on an array korvane.decode returned")
        return _korvane.search(waveform, condition, argument, level=level, low=low, high=high, hysteresis=hysteresis,
                               polarity=polarity, time=time, range=range, max=max)
    annotations = waveform
    names = annotations.dtype.names or ()
    if not {"start", "end", "first", "last", "class", "text"} <= set(names):
        raise ValueError("the decoded condition searches the array korvane.decode returned")
    given = dict(level=level, low=low, high=high, hysteresis=hysteresis, polarity=polarity, time=time)
    for name, value in given.items():
        if value is not None:
            raise ValueError(f"{name} does not apply to decoded")
    keep = _korvane._decoded_matches("" if argument is None else str(argument), "" if text is None else str(text),
                                     annotations["class"].tolist(), annotations["text"].tolist())
    if range is not None:
        t0, t1 = range
        keep &= (annotations["start"] >= t0) & (annotations["start"] <= t1)
    found = annotations[keep]
    if max is not None:
        found = found[:max]
    out = _np.empty(len(found), dtype=[("start", "f8"), ("end", "f8"), ("first", "u8"), ("last", "u8"),
                                       ("text", annotations.dtype["text"])])
    for key in out.dtype.names:
        out[key] = found[key]
    return out


# The module's own text (after pybind11's signature line), and the decoded condition's.
search.__doc__ = _korvane.search.__doc__[_korvane.search.__doc__.index("The hits of"):] + ("""

condition "decoded" searches the annotations korvane.decode returned (the array in place of
a waveform): argument a pattern of the class ("rx-data"; "*" or None: any), text a pattern of
the array's text (* any run, ? one character, any case; None: any); range keeps those
that start in it, max the first ones. Matched as korvane-cli search --decoded matches, on the
array's text: the longest of each annotation's texts (the CLI tries the shorter ones too).
Returns start, end, first, last and text.""")


def _listed(words, last=" or "):
    """"a, b or c", as the module's own messages list things."""
    return ", ".join(words[:-1]) + last + words[-1] if len(words) > 1 else "".join(words)


# What a recorded folder may hold, from the table of formats: (id, label) of
# each format a recording writes, the default first; its files end in "." and the id.
_RECORDED = _korvane._recording_formats()

_MISSING = ("korvane.open_folder needs xarray and dask: on Debian, "
            "sudo apt install python3-xarray python3-dask")


def _file_values(path, names):
    """One recorded file's channels as float32 arrays: open_folder's task, a
    module-level function so that dask can send it to other processes."""
    rec = load(path)
    return tuple(rec[name].values() for name in names)


def open_folder(path):
    """A folder written by record_to_folder (or korvane-cli capture --count, or the
    window's Record to folder) as one lazy xarray.Dataset.

    One variable per channel ("CH1", ...) in the channel's unit (float32, attribute
    "unit"), a dask array with one chunk per file. The files are read only when
    values are computed, by dask's schedulers (threads, processes or a
    dask.distributed cluster), so an archive larger than memory can be worked on.

    Records of one length and time base (the usual recording) are laid out as
    dimensions ("record", "time"): "time" is the time in the record (t0 + i * dt,
    seconds), "record" the sequence number in the file names, with coordinates
    "start" (seconds from the first record's capture) and "captured" (UTC), so
    ds.sel(time=slice(-1e-3, 1e-3)) and ds.isel(record=0) index it directly.
    Otherwise the records follow one another along "sample", with a "time"
    coordinate moved to each record's capture; its attribute "monotonic" says
    whether it only grows (records that overlap in time make it go back).

    HDF5 files are described from their attributes alone; {read} files are read
    once to learn their length. Needs python3-xarray and python3-dask (optional for
    the rest of the module).
    """
    try:
        import dask
        import dask.array as da
        import xarray as xr
    except ImportError as e:
        raise ImportError(_MISSING) from e

    folder = _os.fspath(path)
    files = _korvane._recorded_files(folder)
    if not files:
        endings = _listed(["." + f[0] for f in _RECORDED])
        raise Error(f"{folder}: no recorded files (DS<sequence>_<time>{endings})")
    layouts = [_korvane._layout(f) for f in files]
    names = [c[0] for c in layouts[0][1]]
    for f, (_, channels) in zip(files, layouts):
        if [c[0] for c in channels] != names:
            raise Error(f"{f}: holds channels {[c[0] for c in channels]}, the folder's first file {names}")
    stamps = [_korvane._stamp(f) for f in files]
    starts = _np.array([s[1] - stamps[0][1] for s in stamps])
    units = {c[0]: c[2] for c in layouts[0][1]}
    attrs = {"files": [_os.path.basename(f) for f in files]}
    # One task per file reads all its channels; each channel takes its own array.
    blocks = []
    for f, (n, _) in zip(files, layouts):
        task = dask.delayed(_file_values, nout=len(names))(f, names)
        blocks.append([da.from_delayed(task[k], shape=(n,), dtype=_np.float32) for k in range(len(names))])
    # Channels of a record share its time base: the first one's stands for them all.
    bases = [(n, channels[0][3], channels[0][4]) for n, channels in layouts]

    if all(b == bases[0] for b in bases):
        n, dt, t0 = bases[0]
        variables = {name: (("record", "time"), da.stack([b[k] for b in blocks]), {"unit": units[name]})
                     for k, name in enumerate(names)}
        coords = {
            "record": ("record", _np.array([s[0] for s in stamps], dtype=_np.int64)),
            "time": ("time", t0 + _np.arange(n) * dt, {"unit": "s"}),
            "start": ("record", starts, {"unit": "s"}),
            "captured": ("record", _np.array([int(round(s[1] * 1000)) for s in stamps], dtype="datetime64[ms]")),
        }
        return xr.Dataset(variables, coords=coords, attrs=attrs)

    variables = {name: ("sample", da.concatenate([b[k] for b in blocks]), {"unit": units[name]})
                 for k, name in enumerate(names)}
    axis = [da.arange(n, chunks=n, dtype=_np.float64) * dt + t0 + shift for (n, dt, t0), shift in zip(bases, starts)]
    # Each record's span, from its first sample's time to its last one's.
    spans = [(t0 + shift, t0 + shift + (n - 1) * dt) for (n, dt, t0), shift in zip(bases, starts)]
    monotonic = all(dt > 0 for _, dt, _ in bases) and all(a[1] < b[0] for a, b in zip(spans, spans[1:]))
    # "time" is a coordinate beside the "sample" dimension rather than its index:
    # an index would be computed at once, 8 bytes for every sample of the archive.
    return xr.Dataset(variables, coords={"time": ("sample", da.concatenate(axis), {"unit": "s", "monotonic": monotonic})},
                      attrs=attrs)


# Python -OO drops docstrings.
if open_folder.__doc__:
    open_folder.__doc__ = open_folder.__doc__.format(read=_listed([f[1] for f in _RECORDED if f[0] != "h5"], " and "))
