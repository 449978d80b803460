"""Runs each benchmark case with Korvane and its peer on the same data and
prints one table. Each program times only its own work, best of at least 3."""
import argparse
import os
import platform
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD = ROOT / "build-release"
SCRATCH = HERE / "scratch"
PY = "/usr/bin/python3"
N = 10_000_000


def run(cmd, **kw):
    out = subprocess.run([str(c) for c in cmd], check=True, capture_output=True, text=True, **kw).stdout
    return dict(re.findall(r"^(\w+)=(\S+)", out, re.M))


def figures(cmd, **kw):
    return {k: float(v) for k, v in run(cmd, **kw).items() if re.fullmatch(r"[-+0-9.eE]+", v)}


def plot_figures(cmd):
    """bench_plot prints 'case=NAME seconds=X' lines."""
    out = subprocess.run([str(c) for c in cmd], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "case" in fields:
            result[fields["case"]] = float(fields["seconds"])
    return result


class Sim:
    """korvane-sim on a free loopback port for the duration of a case."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(BUILD / "tools/sim/korvane-sim"), "--port", "0", *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = line.split()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


def data(name):
    """Generates a data file once into the scratch folder."""
    SCRATCH.mkdir(exist_ok=True)
    path = SCRATCH / name
    if not path.exists():
        kind, count = {"fast1.csv": ("fast1", N), "fast2.csv": ("fast2", N), "detail.csv": ("detail", N),
                       "big.lsf": ("lsf", 10 * N), "fast4.csv": ("fast4", 5 * N)}[name]
        run([BUILD / "bench/files/bench_files_gen", kind, path, count])
    return path


FILES = BUILD / "bench/files/bench_files"
CAPTURE = BUILD / "bench/capture/bench_capture"


def load_case(name):
    def case():
        ours = figures([FILES, "load", data(name)])["seconds"]
        peer = figures([PY, HERE / "files/peer.py", "load-csv" if name.endswith(".csv") else "load-lsf", data(name),
                        *(["27"] if name.endswith(".csv") else [])])["seconds"]
        return ours, peer, peer / ours
    return case


def save_case(name):
    def case():
        out = SCRATCH / "out.csv"
        ours = figures([FILES, "save", data(name), out])["seconds"]
        peer = figures([PY, HERE / "files/peer.py", "save-csv", data(name), "27", out])["seconds"]
        out.unlink(missing_ok=True)
        return ours, peer, peer / ours
    return case


def capture_pyvisa():
    with Sim("--points", "20000000") as sim:
        ours = figures([CAPTURE, "capture", sim.port, "3"])["seconds"]
        peer = figures([PY, HERE / "capture/peer_pyvisa.py", sim.port, "3"])["seconds"]
    return ours, peer, peer / ours


def capture_recv():
    with Sim("--points", "20000000") as sim:
        # Loopback times swing with the scheduler: both sides take the best of 10.
        ours = figures([CAPTURE, "capture", sim.port, "10"])["seconds"]
        peer = figures([CAPTURE, "recv", sim.port, "10"])["seconds"]
    return ours, peer, peer / ours


def screen():
    block = SCRATCH / "screen.bin"
    SCRATCH.mkdir(exist_ok=True)
    with Sim() as sim:
        run([CAPTURE, "screen-dump", sim.port, block])
    ours = figures([CAPTURE, "screen", block, "5"])["seconds"]
    peer = figures([PY, HERE / "capture/peer_screen.py", block, "5"])["seconds"]
    return ours, peer, peer / ours


_plot = {}


def plot(case_name):
    def case():
        if not _plot:
            SCRATCH.mkdir(exist_ok=True)
            codes = SCRATCH / "codes.bin"
            _plot["ours"] = plot_figures([BUILD / "bench/plot/bench_plot", "--codes", codes, "--out", SCRATCH])
            _plot["peer"] = plot_figures([PY, HERE / "plot/peer.py", "--codes", codes, "--out", SCRATCH])
        ours, peer = _plot["ours"][case_name], _plot["peer"][case_name]
        return ours, peer, peer / ours
    return case


_deep = {}
FRAME = 1 / 60


def deep(case_name):
    """bench_deep: a summary against memcpy, redraws of 4 x 200 M against one frame at 60 Hz."""
    def case():
        program = "summary" if case_name == "summary" else "redraw"
        if program not in _deep:
            out = subprocess.run([str(BUILD / "bench/plot/bench_deep"), program], check=True, capture_output=True,
                                 text=True).stdout
            _deep[program] = {}
            for line in out.splitlines():
                fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
                if "case" in fields:
                    _deep[program][fields["case"]] = fields
        f = _deep[program][case_name]
        ours = float(f["seconds"])
        peer = float(f["peer"]) if "peer" in f else FRAME
        return ours, peer, peer / ours
    return case


def rss_render():
    """Peak memory of korvane-cli render of a 4 x 50 M Fast CSV against its samples (32-bit each)."""
    peak = peak_of([BUILD / "tools/cli/korvane-cli", "render", data("fast4.csv"), SCRATCH / "render.png"])
    payload = 4 * 5 * N * 4 / 1e6
    return peak, payload, peak / payload


def rss():
    with Sim("--points", "200000000") as sim:
        f = figures([CAPTURE, "rss", sim.port])
    return f["peak_mb"], f["payload_mb"], f["peak_mb"] / f["payload_mb"]


def peak_of(cmd):
    """Peak resident memory of a program run to its end, in MB (10^6 bytes)."""
    measure = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
               "stdout=subprocess.DEVNULL); print('peak_kb=%d' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    return figures([PY, "-c", measure, *cmd])["peak_kb"] * 1024 / 1e6


def rss_4x200m_h5():
    """Peak memory of korvane-cli capturing 4 x 200 M into an HDF5 file, against the samples' bytes."""
    points = 200_000_000
    out = SCRATCH / "rss-4x200m.h5"
    SCRATCH.mkdir(exist_ok=True)
    with Sim("--points", str(points)) as sim:
        try:
            peak = peak_of([CLI, "capture", f"TCPIP0::127.0.0.1::{sim.port}::SOCKET", "--channels", "1,2,3,4",
                            "--h5", out])
        finally:
            out.unlink(missing_ok=True)
    samples = 4 * points * 2 / 1e6
    return peak, samples, peak / samples


def continuous():
    with Sim("--points", "10000") as sim:
        f = figures([CAPTURE, "continuous", sim.port, "5"])
    rate = f["captures_per_second"]
    return rate, 100.0, rate / 100.0


def memory_folder():
    """A fresh folder on a memory-backed file system (tmpfs), so that a row measures
    Korvane's writer rather than the disk."""
    mounts = [line.split() for line in open("/proc/mounts")]
    for candidate in ("/dev/shm", "/run/user/%d" % os.getuid(), "/tmp"):
        if any(m[1] == candidate and m[2] == "tmpfs" for m in mounts):
            folder = Path(candidate) / f"korvane-bench-{os.getpid()}"
            folder.mkdir(exist_ok=True)
            return folder
    raise RuntimeError("no tmpfs folder (/dev/shm) to record into")


def record():
    """Continuous 4 x 1 M captures with every record saved as HDF5 behind them into a
    memory-backed folder, against the same captures without recording, in one process."""
    folder = memory_folder()
    try:
        with Sim("--points", "1000000") as sim:
            f = figures([CAPTURE, "record", sim.port, 60, folder, 3])
    finally:
        for left in folder.iterdir():
            left.unlink()
        folder.rmdir()
    return f["seconds"], f["peer"], f["peer"] / f["seconds"]


def stall():
    """Korvane's longest GUI-thread stall during a paced 4 x 20 M capture, beside the
    whole capture's length (what a window that blocks on the instrument would stall)."""
    with Sim("--points", "20000000", "--rate", "40000000") as sim:
        f = figures([CAPTURE, "stall", sim.port])
    return f["seconds"], f["capture_seconds"], f["seconds"] * 1000


def soak():
    with Sim("--points", "10000") as sim:
        f = figures([CAPTURE, "soak", sim.port, "10000"])
    return f["rss_last_mb"], f["rss_1000_mb"], f["growth_percent"]


def measure():
    SCRATCH.mkdir(exist_ok=True)
    codes = SCRATCH / "measure-codes.bin"
    ours = figures([BUILD / "bench/measure/bench_measure", "--codes", codes])["seconds"]
    peer = figures([PY, HERE / "measure/peer.py", codes])["seconds"]
    codes.unlink(missing_ok=True)
    return ours, peer, peer / ours


_search = {}


def search_glitch(peer):
    """Glitch search through 1 x 200 M codes: against memcpy of the codes, or numpy."""
    def case():
        if not _search:
            SCRATCH.mkdir(exist_ok=True)
            codes = SCRATCH / "search-codes.bin"
            _search.update(figures([BUILD / "bench/search/bench_search", "--codes", codes]))
            numpy = figures([PY, HERE / "search/peer.py", codes])
            codes.unlink(missing_ok=True)
            if numpy["hits"] != _search["hits"]:
                raise RuntimeError(f"numpy found {numpy['hits']:.0f} glitches, Korvane {_search['hits']:.0f}")
            _search["numpy"] = numpy["seconds"]
        ours, theirs = _search["seconds"], _search[peer]
        return ours, theirs, theirs / ours
    return case


SPECTRUM = BUILD / "bench/spectrum/bench_spectrum"


def spectrum_codes(count):
    """16-bit codes for the spectrum cases, generated once."""
    SCRATCH.mkdir(exist_ok=True)
    path = SCRATCH / f"spectrum-{count}.bin"
    if not path.exists():
        subprocess.run([str(SPECTRUM), "gen", str(path), str(count)], check=True)
    return path


def spectrum(points, size, reps):
    """Hann window, magnitude in dBV: one FFT when points == size, else Welch."""
    def case():
        codes = spectrum_codes(max(points, 16 << 20))
        args = [codes, points, size, reps]
        ours = figures([SPECTRUM, "run", *args])["seconds"]
        peer = figures([PY, HERE / "spectrum/peer.py", *args])["seconds"]
        return ours, peer, peer / ours
    return case


HDF5 = BUILD / "bench/hdf5/bench_hdf5"
H5_POINTS = 50_000_000


def h5_codes():
    """4 x 50 M codes, the same arrays for both sides."""
    SCRATCH.mkdir(exist_ok=True)
    path = SCRATCH / "codes4x50m.bin"
    if not path.exists():
        run([HDF5, "gen", path, H5_POINTS])
    return path


def h5_save():
    ours_file, peer_file = SCRATCH / "ours.h5", SCRATCH / "peer.h5"
    ours = figures([HDF5, "save", h5_codes(), H5_POINTS, ours_file])["seconds"]
    # Korvane's save is durable (written whole, synced, then renamed over the
    # target); the peer syncs too, so both time the same promise.
    peer = figures([PY, HERE / "hdf5/peer.py", "save", h5_codes(), H5_POINTS, peer_file],
                   env={**os.environ, "PEER_FSYNC": "1"})["seconds"]
    ours_file.unlink(missing_ok=True)
    peer_file.unlink(missing_ok=True)
    return ours, peer, peer / ours


def h5_load():
    saved = SCRATCH / "load.h5"
    run([HDF5, "save", h5_codes(), H5_POINTS, saved, 1])
    # Both read the file Korvane saved.
    ours = figures([HDF5, "load", saved])["seconds"]
    peer = figures([PY, HERE / "hdf5/peer.py", "load", saved])["seconds"]
    saved.unlink(missing_ok=True)
    return ours, peer, peer / ours


def h5_size():
    h5, csv = SCRATCH / "size.h5", SCRATCH / "size.csv"
    f = figures([HDF5, "size", h5_codes(), H5_POINTS, h5, csv])
    h5.unlink(missing_ok=True)
    csv.unlink(missing_ok=True)
    return f["h5_bytes"] / 1e6, f["csv_bytes"] / 1e6, f["csv_bytes"] / f["h5_bytes"]


MATH = BUILD / "bench/math/bench_math"
MATH_POINTS = 50_000_000


def math_codes():
    """2 x 50 M codes (CH1, CH2), the same for both sides."""
    SCRATCH.mkdir(exist_ok=True)
    path = SCRATCH / "math2x50m.bin"
    if not path.exists():
        run([MATH, "gen", path, MATH_POINTS])
    return path


def math_case(expression, peer_args):
    """Korvane's math channel against numpy/scipy computing the same from the same codes."""
    def case():
        # Turn about, three times each (each its best of 5): a burst of other
        # work on a shared machine then does not land on one side only.
        best = {}
        for _ in range(3):
            ours = figures([MATH, "run", math_codes(), MATH_POINTS, expression, 5])
            peer = figures([PY, HERE / "math/peer.py", math_codes(), MATH_POINTS, *peer_args, 5])
            # The same answer, or the ratio means nothing.
            if abs(ours["rms"] - peer["rms"]) > 1e-4 * max(peer["rms"], 1e-12):
                raise RuntimeError(f"results differ: rms {ours['rms']} vs {peer['rms']}")
            best["ours"] = min(best.get("ours", ours["seconds"]), ours["seconds"])
            best["peer"] = min(best.get("peer", peer["seconds"]), peer["seconds"])
        return best["ours"], best["peer"], best["peer"] / best["ours"]
    return case


CLI = BUILD / "tools/cli/korvane-cli"
UART_TEXT = "The quick brown fox jumps over the lazy dog. 0123456789"


def uart_record(points):
    """A 1-channel record of `points` samples with 115200-baud UART on CH1, captured
    from korvane-sim into an HDF5 file once."""
    SCRATCH.mkdir(exist_ok=True)
    path = SCRATCH / f"uart-{points}.h5"
    if not path.exists():
        with Sim("--points", str(points), "--display", "1", "--signal", f"1=uart:115200:{UART_TEXT}") as sim:
            subprocess.run([str(CLI), "capture", f"TCPIP0::127.0.0.1::{sim.port}::SOCKET", "--channels", "1",
                            "--h5", str(path)], check=True, capture_output=True)
    return path


def decode_args(h5):
    return [CLI, "decode", h5, "--protocol", "uart:baudrate=115200", "--channel", "rx=CH1", "--annotations", "rx-data"]


def decode_uart():
    """korvane-cli decode on the analog record (its own thresholding included) against
    sigrok-cli on the same samples thresholded in advance (a logic .sr), whole
    processes, best of 3 each."""
    h5 = uart_record(20_000_000)
    sr = SCRATCH / "uart-20m.sr"
    if not sr.exists():
        run([PY, HERE / "decode/peer.py", "sr", h5, sr])
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        out = subprocess.run([str(c) for c in decode_args(h5)], check=True, capture_output=True, text=True).stdout
        best = min(best, time.perf_counter() - t0)
    ours_lines = sum(" uart rx-data " in line for line in out.splitlines())
    f = figures([PY, HERE / "decode/peer.py", "run", sr, 115200, 3])
    if ours_lines != f["annotations"]:
        raise RuntimeError(f"different decodes: {ours_lines} bytes against sigrok-cli's {f['annotations']:.0f}")
    return best, f["seconds"], f["seconds"] / best


def rss_decode():
    """Peak memory of korvane-cli decode of a 1 x 200 M record against its samples (16-bit codes)."""
    h5 = uart_record(200_000_000)
    measure = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
               "stdout=subprocess.DEVNULL); print('peak_kb=%d' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    f = figures([PY, "-c", measure, *decode_args(h5)])
    peak = f["peak_kb"] / 1024
    samples = 200_000_000 * 2 / 2 ** 20
    return peak, samples, peak / samples
def sr_save():
    ours_file, peer_file = SCRATCH / "ours.sr", SCRATCH / "peer.sr"
    ours = figures([HDF5, "save", h5_codes(), H5_POINTS, ours_file])["seconds"]
    # Both sync the file: Korvane's save is durable (replace-on-complete).
    peer = figures([PY, HERE / "sr/peer.py", "save", h5_codes(), H5_POINTS, peer_file])["seconds"]
    ours_file.unlink(missing_ok=True)
    peer_file.unlink(missing_ok=True)
    return ours, peer, peer / ours


def sr_load():
    saved = SCRATCH / "load.sr"
    run([HDF5, "save", h5_codes(), H5_POINTS, saved, 1])
    # Both read the file Korvane saved.
    ours = figures([HDF5, "load", saved])["seconds"]
    peer = figures([PY, HERE / "sr/peer.py", "load", saved])["seconds"]
    saved.unlink(missing_ok=True)
    return ours, peer, peer / ours


MODULE = HERE / "python/bench_module.py"


def module(*args):
    """The korvane module's side, run by the Debian interpreter from the Release tree."""
    return figures([PY, MODULE, *args], env={**os.environ, "PYTHONPATH": str(BUILD / "python")})


def py_capture_pyvisa():
    with Sim("--points", "20000000") as sim:
        ours = module("capture", sim.port, 3)["seconds"]
        peer = figures([PY, HERE / "capture/peer_pyvisa.py", sim.port, "3", "numpy"])["seconds"]
    return ours, peer, peer / ours


def py_capture_recv():
    with Sim("--points", "20000000") as sim:
        ours = module("capture", sim.port, 10)["seconds"]
        peer = figures([CAPTURE, "recv", sim.port, "10"])["seconds"]
    return ours, peer, peer / ours


def py_rss():
    """Peak memory of a 1 x 200 M capture in Python against the C++ capture's own peak, same simulator.
    Korvane's column is what the capture added to the interpreter's own peak (python3, numpy and
    the module before any record: baseline_mb, about 30 MB)."""
    with Sim("--points", "200000000") as sim:
        theirs = figures([CAPTURE, "rss", sim.port])
        ours = module("rss", sim.port)
    return ours["record_mb"], theirs["peak_mb"], ours["record_mb"] / theirs["peak_mb"]


def py_load_h5():
    saved = SCRATCH / "py-load.h5"
    run([HDF5, "save", h5_codes(), H5_POINTS, saved, 1])
    ours = module("load", saved, 3)["seconds"]
    peer = figures([PY, HERE / "hdf5/peer.py", "load", saved])["seconds"]
    saved.unlink(missing_ok=True)
    return ours, peer, peer / ours


def py_load_lsf():
    ours = module("load", data("big.lsf"), 3)["seconds"]
    peer = figures([PY, HERE / "files/peer.py", "load-lsf", data("big.lsf")])["seconds"]
    return ours, peer, peer / ours


# name, description, function, units of the two figures, target test, target text
CASES = [
    ("load-fast1", "load Fast CSV, 1 x 10 M", load_case("fast1.csv"), "s", lambda r: r >= 10, ">= 10"),
    ("load-fast2", "load Fast CSV, 2 x 10 M", load_case("fast2.csv"), "s", lambda r: r >= 10, ">= 10"),
    ("load-detail", "load Detail CSV, 1 x 10 M", load_case("detail.csv"), "s", lambda r: r >= 10, ">= 10"),
    ("save-fast1", "save Fast CSV, 1 x 10 M", save_case("fast1.csv"), "s", lambda r: r >= 10, ">= 10"),
    ("save-fast2", "save Fast CSV, 2 x 10 M", save_case("fast2.csv"), "s", lambda r: r >= 10, ">= 10"),
    ("load-lsf", "load LSF, 100 M (numpy)", load_case("big.lsf"), "s", lambda r: r >= 0.67, ">= 0.67"),
    ("capture-pyvisa", "capture 1 x 20 M (pyvisa-py)", capture_pyvisa, "s", lambda r: r >= 5, ">= 5"),
    ("capture-recv", "capture 1 x 20 M (plain recv)", capture_recv, "s", lambda r: r >= 0.8, ">= 0.8"),
    ("screen", "decode a screen image (numpy)", screen, "s", lambda r: r >= 5, ">= 5"),
    ("plot-png", "draw 2 x 10 M to PNG (matplotlib)", plot("png"), "s", lambda r: r >= 20, ">= 20"),
    ("plot-pan", "redraw 10 M after a pan (matplotlib)", plot("pan"), "s", lambda r: r >= 30, ">= 30"),
    ("rss-200m", "peak memory, capture 1 x 200 M (MB vs payload)", rss, "MB", lambda r: r <= 1.15, "<= 1.15 x"),
    ("rss-4x200m-h5", "peak memory, capture 4 x 200 M to HDF5 (MB)", rss_4x200m_h5, "MB",
     lambda r: r <= 1.15, "<= 1.15 x"),
    ("deep-summary", "min/max summary of 200 M codes (memcpy)", deep("summary"), "s", lambda r: r >= 0.5, ">= 0.5"),
    ("deep-zoom", "redraw 4 x 200 M after a zoom (one frame)", deep("zoom"), "s", lambda r: r >= 1, ">= 1"),
    ("deep-pan", "redraw 4 x 200 M, pan when zoomed (one frame)", deep("pan"), "s", lambda r: r >= 1, ">= 1"),
    ("deep-pan-overlays", "pan 4 x 200 M + 200 M ref + math (one frame)", deep("pan-overlays"), "s",
     lambda r: r >= 1, "<= 16.7 ms"),
    ("rss-render", "peak memory, render 4 x 50 M CSV (MB vs samples)", rss_render, "MB", lambda r: r <= 2.5,
     "<= 2.5 x"),
    ("spectrum-1m", "spectrum 1 M points, Hann, dB (numpy rfft)", spectrum(1 << 20, 1 << 20, 10), "s",
     lambda r: r >= 1, ">= 1"),
    ("spectrum-16m", "spectrum 16 M points, Hann, dB (numpy rfft)", spectrum(16 << 20, 16 << 20, 3), "s",
     lambda r: r >= 1, ">= 1"),
    ("spectrum-welch", "Welch spectrum 200 M, 1 M FFT (numpy rfft)", spectrum(200_000_000, 1 << 20, 1), "s",
     lambda r: r >= 1, ">= 1"),
    ("continuous", "continuous capture 1 x 10 000 (per s vs cap)", continuous, "/s", lambda r: r >= 0.6, ">= 0.6"),
    ("stall", "GUI stall, 4 x 20 M at 40 MB/s (ms; peer: capture)", stall, "s", lambda r: r <= 50, "<= 50 ms"),
    ("record", "continuous 4 x 1 M, recording HDF5 to tmpfs", record, "s", lambda r: r >= 0.95, ">= 0.95"),
    # Korvane's column is the resident memory after the last capture, the peer's after the
    # 1000th; the ratio column is the growth between them in percent.
    ("soak", "soak: 10 000 captures 1 x 10 k (RSS, growth %)", soak, "MB", lambda r: r <= 2, "<= 2 %"),
    ("measure", "measure 1 x 200 M (numpy)", measure, "s", lambda r: r >= 5, ">= 5"),
    ("search-memcpy", "glitch search 1 x 200 M codes (memcpy)", search_glitch("memcpy"), "s", lambda r: r >= 0.5,
     ">= 0.5"),
    ("search-numpy", "glitch search 1 x 200 M codes (numpy)", search_glitch("numpy"), "s", lambda r: r >= 10,
     ">= 10"),
    ("hdf5-save", "save HDF5, 4 x 50 M codes (h5py)", h5_save, "s", lambda r: r >= 1, ">= 1"),
    ("hdf5-load", "load HDF5, 4 x 50 M codes (h5py)", h5_load, "s", lambda r: r >= 1, ">= 1"),
    ("hdf5-size", "HDF5 file vs CSV, 4 x 50 M (MB)", h5_size, "MB", lambda r: r >= 1, ">= 1"),
    ("math-sub", "math CH1-CH2, 2 x 50 M to float32 (numpy)", math_case("CH1-CH2", ["sub", 0]), "s",
     lambda r: r >= 2, ">= 2"),
    ("math-lowpass", "low-pass 50 M, Butterworth 4 (sosfiltfilt)", math_case("lowpass(CH1, 1e6)", ["lowpass", 1e6]),
     "s", lambda r: r >= 2, ">= 2"),
    ("decode-uart", "decode UART, 1 x 20 M analog (sigrok-cli, logic .sr)", decode_uart, "s", lambda r: r >= 1,
     ">= 1"),
    ("rss-decode", "peak memory, decode 1 x 200 M (MB vs samples)", rss_decode, "MB", lambda r: r <= 1.2,
     "<= 1.2 x"),
    ("sr-save", "save sigrok session, 4 x 50 M (numpy+zipfile)", sr_save, "s", lambda r: r >= 1, ">= 1"),
    ("sr-load", "load sigrok session, 4 x 50 M (numpy+zipfile)", sr_load, "s", lambda r: r >= 1, ">= 1"),
    ("py-capture-pyvisa", "python: capture 1 x 20 M to numpy (pyvisa-py)", py_capture_pyvisa, "s",
     lambda r: r >= 10, ">= 10"),
    ("py-capture-recv", "python: capture 1 x 20 M to numpy (plain recv)", py_capture_recv, "s",
     lambda r: r >= 0.8, ">= 0.8"),
    ("py-rss-200m", "python: peak memory, capture 1 x 200 M (MB vs C++)", py_rss, "MB", lambda r: r <= 1,
     "<= 1 x"),
    ("py-load-hdf5", "python: load HDF5, 4 x 50 M codes (h5py)", py_load_h5, "s", lambda r: r >= 1, ">= 1"),
    ("py-load-lsf", "python: load LSF, 100 M (numpy)", py_load_lsf, "s", lambda r: r >= 1, ">= 1"),
]


def fmt(v, unit):
    if unit == "s":
        return f"{v * 1000:.1f} ms" if v < 1 else f"{v:.3f} s"
    return f"{v:.1f} {unit}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", action="append", help="run only this case (repeatable)")
    ap.add_argument("--list", action="store_true", help="list the case names")
    args = ap.parse_args()
    if args.list:
        for name, desc, *_ in CASES:
            print(f"{name:16} {desc}")
        return 0
    chosen = [c for c in CASES if not args.case or c[0] in args.case]
    if not chosen:
        print("no such case; see --list", file=sys.stderr)
        return 2
    print(f"# {platform.node()}: {os.cpu_count()} cores, {platform.processor() or platform.machine()}, "
          f"Linux {platform.release()}, {time.strftime('%Y-%m-%d')}")
    print(f"| {'case':46} | {'Korvane':>10} | {'peer':>10} | {'ratio':>7} | {'target':>9} | met |")
    print(f"|{'-' * 48}|{'-' * 12}|{'-' * 12}|{'-' * 9}|{'-' * 11}|-----|")
    met = short = 0
    for name, desc, fn, unit, ok, target in chosen:
        try:
            ours, peer, ratio = fn()
        except Exception as e:  # one broken case must not hide the others
            print(f"| {desc:46} | {'failed':>10} | {'':>10} | {'':>7} | {target:>9} | no  |  {e}")
            short += 1
            continue
        good = ok(ratio)
        met += good
        short += not good
        print(f"| {desc:46} | {fmt(ours, unit):>10} | {fmt(peer, unit):>10} | {ratio:7.2f} | {target:>9} | "
              f"{'yes' if good else 'no ':3} |", flush=True)
    print(f"{met} met, {short} short")
    return 0


if __name__ == "__main__":
    sys.exit(main())
