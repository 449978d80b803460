"""Runs each benchmark case with Korvane and its peer on the same data and
prints one table; exits non-zero when a case fails to run.

A case is one row of CASES: name, description, function, unit, target test,
target text and the state both sides start from (one of the STATES below). The
function returns (Korvane's figure, the peer's figure, ratio) and sizes its data
with points() and repeats(), so that `--quick` runs every case once at a small
size (the test command does, to catch a benchmark that no longer runs; it
asserts nothing about the figures)."""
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
QUICK = False

# What both sides start from, the same for both in every row. Timing one load
# or save per process and taking the best of three processes in turn keeps the
# allocator's state out of the ratio (a process that repeats in place reuses
# its buffers where the other side faults in fresh pages); the input file is
# synced and read through first, so both read it from the page cache.
STATES = {
    "load": "fresh process each, file cached",
    "save": "fresh process each, no target",
    "session": "one session, best of N",
    "warm": "one process, best of N",
    "once": "fresh process",
    "size": "file sizes",
}
HOW = {
    "load": "each side loads the file once per process, best of 3 processes in turns, the file synced and read "
            "through before each, so both read it from the page cache into buffers they allocate afresh",
    "save": "each side saves once per process, best of 3 processes in turns, the targets removed and the disk "
            "synced before each; both sync the file they write",
    "session": "each side repeats the exchange in one session, its buffers in whatever state its own previous "
               "capture left them",
    "warm": "each side repeats the work on data already in its memory, in one process",
    "once": "one run of each program from its start",
    "size": "the bytes of the files written",
}


def points(full):
    """A data size: `full`, or a thousandth of it (at least 1000) in a quick run."""
    return max(1000, full // 1000) if QUICK else full


def repeats(full):
    return 1 if QUICK else full


def output(cmd, **kw):
    """What the command printed; its own last line of error when it fails."""
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    if done.returncode != 0:
        why = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise RuntimeError(f"{Path(str(cmd[0])).name} {' '.join(map(str, cmd[1:2]))} exited {done.returncode}: {why}")
    return done.stdout


def run(cmd, **kw):
    return dict(re.findall(r"^(\w+)=(\S+)", output(cmd, **kw), re.M))


def figures(cmd, **kw):
    return {k: float(v) for k, v in run(cmd, **kw).items() if re.fullmatch(r"[-+0-9.eE]+", v)}


def settle(*paths):
    """Nothing left for the disk to write, and each file read through once: in the page cache."""
    os.sync()
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def turns(ours, peer, before=lambda: None, times=3, **kw):
    """Each side's command run `times` times, taking turns, `before()` ahead of every
    run; the best "seconds" of each. Each command times one piece of work."""
    best = {"ours": float("inf"), "peer": float("inf")}
    for _ in range(repeats(times)):
        for side, cmd in (("ours", ours), ("peer", peer)):
            before()
            best[side] = min(best[side], figures(cmd, **kw)["seconds"])
    return best["ours"], best["peer"], best["peer"] / best["ours"]


def plot_figures(cmd):
    """bench_plot prints 'case=NAME seconds=X' lines."""
    out = output(cmd)
    result = {}
    for line in out.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        if "case" in fields:
            result[fields["case"]] = float(fields["seconds"])
    return result


class Sim:
    """korvane-sim on a free loopback port for the duration of a case."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([str(BUILD / "tools/sim/korvane-sim"), "--port", "0", *map(str, args)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("port "):
            self.proc.kill()
            raise RuntimeError(f"korvane-sim did not start: {line!r}")
        self.port = line.split()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


def data(name):
    """Generates a data file once into the scratch folder."""
    SCRATCH.mkdir(parents=True, exist_ok=True)
    path = SCRATCH / name
    if not path.exists():
        n = points(10_000_000)
        kind, count = {"fast1.csv": ("fast1", n), "fast2.csv": ("fast2", n), "detail.csv": ("detail", n),
                       "big.lsf": ("lsf", 10 * n), "fast4.csv": ("fast4", 5 * n)}[name]
        run([BUILD / "bench/files/bench_files_gen", kind, path, count])
    return path


def program(path):
    """A program of the build tree (looked up when a case runs: --build may name another tree)."""
    return BUILD / path


def files_program():
    return program("bench/files/bench_files")


def capture_program():
    return program("bench/capture/bench_capture")


def load_case(name):
    def case():
        path = data(name)
        peer = [PY, HERE / "files/peer.py"] + (["load-csv", path, 27, 1] if name.endswith(".csv")
                                                else ["load-lsf", path, 1])
        return turns([files_program(), "load", path, 1], peer, before=lambda: settle(path))
    return case


def save_case(name):
    def case():
        ours_out, peer_out = SCRATCH / "ours.csv", SCRATCH / "peer.csv"

        def before():
            ours_out.unlink(missing_ok=True)
            peer_out.unlink(missing_ok=True)
            settle(data(name))
        # Korvane's save is durable (written whole, synced, renamed over the
        # target); the peer syncs its file too, so both time the same promise.
        result = turns([files_program(), "save", data(name), ours_out, 1],
                       [PY, HERE / "files/peer.py", "save-csv", data(name), 27, peer_out, 1], before=before,
                       env={**os.environ, "PEER_FSYNC": "1"})
        before()
        return result
    return case


def capture_pyvisa():
    with Sim("--points", points(20_000_000)) as sim:
        ours = figures([capture_program(), "capture", sim.port, repeats(3)])["seconds"]
        peer = figures([PY, HERE / "capture/peer_pyvisa.py", sim.port, repeats(3)])["seconds"]
    return ours, peer, peer / ours


def capture_recv():
    with Sim("--points", points(20_000_000)) as sim:
        # Loopback times swing with the scheduler: both sides take the best of 10.
        ours = figures([capture_program(), "capture", sim.port, repeats(10)])["seconds"]
        peer = figures([capture_program(), "recv", sim.port, repeats(10)])["seconds"]
    return ours, peer, peer / ours


def screen():
    block = SCRATCH / "screen.bin"
    SCRATCH.mkdir(parents=True, exist_ok=True)
    with Sim() as sim:
        run([capture_program(), "screen-dump", sim.port, block])
    ours = figures([capture_program(), "screen", block, repeats(5)])["seconds"]
    peer = figures([PY, HERE / "capture/peer_screen.py", block, repeats(5)])["seconds"]
    return ours, peer, peer / ours


_plot = {}


def plot(case_name):
    def case():
        if not _plot:
            SCRATCH.mkdir(parents=True, exist_ok=True)
            codes, n = SCRATCH / "codes.bin", points(10_000_000)
            _plot["ours"] = plot_figures([program("bench/plot/bench_plot"), "--points", n, "--codes", codes,
                                          "--out", SCRATCH])
            _plot["peer"] = plot_figures([PY, HERE / "plot/peer.py", "--points", n, "--codes", codes,
                                          "--out", SCRATCH])
        ours, peer = _plot["ours"][case_name], _plot["peer"][case_name]
        return ours, peer, peer / ours
    return case


_deep = {}
FRAME = 1 / 60


def deep(case_name):
    """bench_deep: a summary against memcpy, redraws of 4 x 200 M against one frame at 60 Hz."""
    def case():
        name = "summary" if case_name == "summary" else "logic" if case_name == "pan-logic" else "redraw"
        if name not in _deep:
            out = output([program("bench/plot/bench_deep"), name, "--points", points(200_000_000)])
            _deep[name] = {}
            for line in out.splitlines():
                fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
                if "case" in fields:
                    _deep[name][fields["case"]] = fields
        f = _deep[name][case_name]
        ours = float(f["seconds"])
        peer = float(f["peer"]) if "peer" in f else FRAME
        return ours, peer, peer / ours
    return case


def peak_of(cmd):
    """Peak resident memory of a program run to its end, in MB (10^6 bytes)."""
    measure = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
               "stdout=subprocess.DEVNULL); print('peak_kb=%d' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    return figures([PY, "-c", measure, *cmd])["peak_kb"] * 1024 / 1e6


def rss_render():
    """Peak memory of korvane-cli render of a 4 x 50 M Fast CSV against its samples (32-bit each)."""
    peak = peak_of([program("tools/cli/korvane-cli"), "render", data("fast4.csv"), SCRATCH / "render.png"])
    payload = 4 * 5 * points(10_000_000) * 4 / 1e6
    return peak, payload, peak / payload


def rss():
    with Sim("--points", points(200_000_000)) as sim:
        f = figures([capture_program(), "rss", sim.port])
    return f["peak_mb"], f["payload_mb"], f["peak_mb"] / f["payload_mb"]


def rss_4x200m_h5():
    """Peak memory of korvane-cli capturing 4 x 200 M into an HDF5 file, against the samples' bytes."""
    n = points(200_000_000)
    out = SCRATCH / "rss-4x200m.h5"
    SCRATCH.mkdir(parents=True, exist_ok=True)
    with Sim("--points", n) as sim:
        try:
            peak = peak_of([program("tools/cli/korvane-cli"), "capture", f"TCPIP0::127.0.0.1::{sim.port}::SOCKET",
                            "--channels", "1,2,3,4", "--h5", out])
        finally:
            out.unlink(missing_ok=True)
    samples = 4 * n * 2 / 1e6
    return peak, samples, peak / samples


def continuous():
    with Sim("--points", "10000") as sim:
        f = figures([capture_program(), "continuous", sim.port, 0.5 if QUICK else 5])
    rate = f["captures_per_second"]
    return rate, 100.0, rate / 100.0


def hunt():
    """Continuous 1 x 10 k captures searching each record for a glitch (stop when found; the
    simulator gives none), against the same captures without the search, in one process."""
    with Sim("--points", "10000") as sim:
        f = figures([capture_program(), "hunt", sim.port, 1 if QUICK else 8])
    return f["captures_per_second"], f["peer"], f["captures_per_second"] / f["peer"]


def history():
    """Continuous 1 x 10 k captures through the window with the history kept (its default
    budget) against the same captures with it off (a budget of 0), rounds in turn, one process."""
    with Sim("--points", "10000") as sim:
        f = figures([capture_program(), "history", sim.port, 1 if QUICK else 8])
    return f["captures_per_second"], f["peer"], f["captures_per_second"] / f["peer"]


def trend_stall():
    """The GUI thread's longest stall during continuous 1 x 10 k capture with Trends open
    (the frequency of CH1 over every record of the history), beside the same run with it closed."""
    with Sim("--points", "10000") as sim:
        f = figures([capture_program(), "trend-stall", sim.port, 1 if QUICK else 10])
    return f["seconds"], f["peer"], f["seconds"] * 1000


_choose = {}


def choose(view):
    """Choosing one of two 4 x 200 M captures from the window's history until it is drawn,
    zoomed in (the view kept) or at Home, against one frame at 60 Hz."""
    def case():
        if not _choose:
            with Sim("--points", points(200_000_000)) as sim:
                _choose.update(figures([capture_program(), "choose", sim.port]))
        ours = _choose["seconds" if view == "zoomed" else "home"]
        return ours, FRAME, FRAME / ours
    return case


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
        with Sim("--points", points(1_000_000)) as sim:
            f = figures([capture_program(), "record", sim.port, 2 if QUICK else 60, folder, repeats(3)])
    finally:
        for left in folder.iterdir():
            left.unlink()
        folder.rmdir()
    return f["seconds"], f["peer"], f["peer"] / f["seconds"]


def stall():
    """Korvane's longest GUI-thread stall during a paced 4 x 20 M capture, beside the
    whole capture's length (what a window that blocks on the instrument would stall)."""
    with Sim("--points", points(20_000_000), "--rate", "40000000") as sim:
        f = figures([capture_program(), "stall", sim.port])
    return f["seconds"], f["capture_seconds"], f["seconds"] * 1000


def soak():
    with Sim("--points", "10000") as sim:
        f = figures([capture_program(), "soak", sim.port, 10 if QUICK else 10000])
    return f["rss_last_mb"], f["rss_1000_mb"], f["growth_percent"]


def measure():
    SCRATCH.mkdir(parents=True, exist_ok=True)
    codes = SCRATCH / "measure-codes.bin"
    ours = figures([program("bench/measure/bench_measure"), "--points", points(200_000_000), "--codes", codes])
    peer = figures([PY, HERE / "measure/peer.py", codes])["seconds"]
    codes.unlink(missing_ok=True)
    return ours["seconds"], peer, peer / ours["seconds"]


_search = {}


def search_glitch(peer):
    """Glitch search through 1 x 200 M codes: against memcpy of the codes, or numpy."""
    def case():
        if not _search:
            SCRATCH.mkdir(parents=True, exist_ok=True)
            codes = SCRATCH / "search-codes.bin"
            _search.update(figures([program("bench/search/bench_search"), "--points", points(200_000_000),
                                    "--codes", codes]))
            numpy = figures([PY, HERE / "search/peer.py", codes])
            codes.unlink(missing_ok=True)
            if numpy["hits"] != _search["hits"]:
                raise RuntimeError(f"numpy found {numpy['hits']:.0f} glitches, Korvane {_search['hits']:.0f}")
            _search["numpy"] = numpy["seconds"]
        ours, theirs = _search["seconds"], _search[peer]
        return ours, theirs, theirs / ours
    return case


def spectrum_codes(count):
    """16-bit codes for the spectrum cases, generated once."""
    SCRATCH.mkdir(parents=True, exist_ok=True)
    path = SCRATCH / f"spectrum-{count}.bin"
    if not path.exists():
        output([program("bench/spectrum/bench_spectrum"), "gen", path, count])
    return path


def spectrum(full_points, full_size, reps):
    """Hann window, magnitude in dBV: one FFT when points == size, else Welch."""
    def case():
        n = points(full_points)
        size = n if full_size == full_points else min(n, points(full_size))
        codes = spectrum_codes(max(n, points(16 << 20)))
        args = [codes, n, size, repeats(reps)]
        ours = figures([program("bench/spectrum/bench_spectrum"), "run", *args])["seconds"]
        peer = figures([PY, HERE / "spectrum/peer.py", *args])["seconds"]
        return ours, peer, peer / ours
    return case


def hdf5_program():
    return program("bench/hdf5/bench_hdf5")


def h5_points():
    return points(50_000_000)


def h5_codes():
    """4 x 50 M codes, the same arrays for both sides."""
    SCRATCH.mkdir(parents=True, exist_ok=True)
    path = SCRATCH / "codes4x50m.bin"
    if not path.exists():
        run([hdf5_program(), "gen", path, h5_points()])
    return path


def file_save(suffix, peer):
    """Korvane's save of the 4 x 50 M codes as `suffix` against the peer's export of the
    same arrays; both sync the file (Korvane's save is written whole, synced, renamed)."""
    def case():
        ours_out, peer_out = SCRATCH / f"ours{suffix}", SCRATCH / f"peer{suffix}"

        def before():
            ours_out.unlink(missing_ok=True)
            peer_out.unlink(missing_ok=True)
            settle(h5_codes())
        result = turns([hdf5_program(), "save", h5_codes(), h5_points(), ours_out, 1],
                       [PY, HERE / peer, "save", h5_codes(), h5_points(), peer_out, 1], before=before,
                       env={**os.environ, "PEER_FSYNC": "1"})
        before()
        return result
    return case


_saved = {}


def saved(suffix):
    """The 4 x 50 M codes as Korvane saves them now (both sides read this one file)."""
    if suffix not in _saved:
        _saved[suffix] = SCRATCH / f"load{suffix}"
        run([hdf5_program(), "save", h5_codes(), h5_points(), _saved[suffix], 1])
    return _saved[suffix]


def file_load(suffix, peer):
    def case():
        path = saved(suffix)
        return turns([hdf5_program(), "load", path, 1], [PY, HERE / peer, "load", path, 1],
                     before=lambda: settle(path))
    return case


def h5_size():
    h5, csv = SCRATCH / "size.h5", SCRATCH / "size.csv"
    f = figures([hdf5_program(), "size", h5_codes(), h5_points(), h5, csv])
    h5.unlink(missing_ok=True)
    csv.unlink(missing_ok=True)
    return f["h5_bytes"] / 1e6, f["csv_bytes"] / 1e6, f["csv_bytes"] / f["h5_bytes"]


def session_pinned_points():
    return points(1_000_000)


def session_save():
    """A session of the 4 x 50 M record on show and 10 pinned 1 x 1 M records against h5py
    writing the same datasets (same dtype and chunking); both sync the file."""
    ours_out, peer_out = SCRATCH / "ours.korvane", SCRATCH / "peer.korvane"

    def before():
        ours_out.unlink(missing_ok=True)
        peer_out.unlink(missing_ok=True)
        settle(h5_codes())
    result = turns([hdf5_program(), "session-save", h5_codes(), h5_points(), session_pinned_points(), ours_out, 1],
                   [PY, HERE / "hdf5/peer.py", "session-save", h5_codes(), h5_points(), session_pinned_points(),
                    peer_out, 1], before=before, env={**os.environ, "PEER_FSYNC": "1"})
    before()
    return result


_session = []


def session_load():
    """Both sides read every record of the session Korvane saves."""
    if not _session:
        _session.append(SCRATCH / "load.korvane")
        run([hdf5_program(), "session-save", h5_codes(), h5_points(), session_pinned_points(), _session[0], 1])
    path = _session[0]
    return turns([hdf5_program(), "session-load", path, 1], [PY, HERE / "hdf5/peer.py", "session-load", path, 1],
                 before=lambda: settle(path))


def math_points():
    return points(50_000_000)


def math_codes():
    """2 x 50 M codes (CH1, CH2), the same for both sides."""
    SCRATCH.mkdir(parents=True, exist_ok=True)
    path = SCRATCH / "math2x50m.bin"
    if not path.exists():
        run([program("bench/math/bench_math"), "gen", path, math_points()])
    return path


def math_case(expression, peer_args):
    """Korvane's math channel against numpy/scipy computing the same from the same codes."""
    def case():
        # Turn about, three times each (each its best of 5): a burst of other
        # work on a shared machine then does not land on one side only.
        best = {}
        for _ in range(repeats(3)):
            ours = figures([program("bench/math/bench_math"), "run", math_codes(), math_points(), expression,
                            repeats(5)])
            peer = figures([PY, HERE / "math/peer.py", math_codes(), math_points(), *peer_args, repeats(5)])
            # The same answer, or the ratio means nothing.
            if abs(ours["rms"] - peer["rms"]) > 1e-4 * max(peer["rms"], 1e-12):
                raise RuntimeError(f"results differ: rms {ours['rms']} vs {peer['rms']}")
            best["ours"] = min(best.get("ours", ours["seconds"]), ours["seconds"])
            best["peer"] = min(best.get("peer", peer["seconds"]), peer["seconds"])
        return best["ours"], best["peer"], best["peer"] / best["ours"]
    return case


UART_TEXT = "The quick brown fox jumps over the lazy dog. 0123456789"


def uart_record(full_points):
    """A 1-channel record with 115200-baud UART on CH1, captured from korvane-sim into
    an HDF5 file once."""
    SCRATCH.mkdir(parents=True, exist_ok=True)
    n = points(full_points)
    path = SCRATCH / f"uart-{n}.h5"
    if not path.exists():
        with Sim("--points", n, "--display", "1", "--signal", f"1=uart:115200:{UART_TEXT}") as sim:
            output([program("tools/cli/korvane-cli"), "capture", f"TCPIP0::127.0.0.1::{sim.port}::SOCKET",
                    "--channels", "1", "--h5", path])
    return path


def decode_args(h5):
    return [program("tools/cli/korvane-cli"), "decode", h5, "--protocol", "uart:baudrate=115200",
            "--channel", "rx=CH1", "--annotations", "rx-data"]


def decode_uart():
    """korvane-cli decode on the analog record (its own thresholding included) against
    sigrok-cli on the same samples thresholded in advance (a logic .sr), whole
    processes, best of 3 each."""
    h5 = uart_record(20_000_000)
    sr = h5.with_suffix(".sr")
    if not sr.exists():
        run([PY, HERE / "decode/peer.py", "sr", h5, sr])
    best = float("inf")
    for _ in range(repeats(3)):
        settle(h5)
        t0 = time.perf_counter()
        out = output(decode_args(h5))
        best = min(best, time.perf_counter() - t0)
    ours_lines = sum(" uart rx-data " in line for line in out.splitlines())
    settle(sr)
    f = figures([PY, HERE / "decode/peer.py", "run", sr, 115200, repeats(3)])
    if ours_lines != f["annotations"]:
        raise RuntimeError(f"different decodes: {ours_lines} bytes against sigrok-cli's {f['annotations']:.0f}")
    return best, f["seconds"], f["seconds"] / best


def rss_decode():
    """Peak memory of korvane-cli decode of a 1 x 200 M record against its samples (16-bit codes)."""
    h5 = uart_record(200_000_000)
    peak = peak_of(decode_args(h5))
    samples = points(200_000_000) * 2 / 1e6
    return peak, samples, peak / samples


def logic_file(kind):
    """A logic session file of 200 M samples, made once: 16 channels, or one of UART."""
    SCRATCH.mkdir(parents=True, exist_ok=True)
    n = points(200_000_000)
    path = SCRATCH / f"logic-{kind}-{n}.sr"
    if not path.exists():
        run([PY, HERE / "sr/logic.py", "gen" if kind == "16" else "gen-uart", path, n])
    return path


def timed(cmd):
    """Seconds of one whole process."""
    t0 = time.perf_counter()
    output(cmd)
    return time.perf_counter() - t0


def logic_load():
    """korvane-cli reading a 16 x 200 M logic session (convert --show: every sample read)
    against the faster of sigrok-cli converting it to binary and zipfile + numpy, best of 3."""
    path = logic_file("16")
    ours = [program("tools/cli/korvane-cli"), "convert", path, "--show"]
    best, peer = float("inf"), float("inf")
    for _ in range(repeats(3)):
        settle(path)
        best = min(best, timed(ours))
        settle(path)
        peer = min(peer, figures([PY, HERE / "sr/logic.py", "numpy", path])["seconds"],
                   figures([PY, HERE / "sr/logic.py", "sigrok", path])["seconds"])
    return best, peer, peer / best


def rss_logic_load():
    """Peak memory of that load against the packed samples (2 bytes a sample)."""
    path = logic_file("16")
    peak = peak_of([program("tools/cli/korvane-cli"), "convert", path, "--show"])
    packed = points(200_000_000) * 2 / 1e6
    return peak, packed, peak / packed


def decode_logic():
    """korvane-cli decoding UART from a 200 M-sample logic channel against sigrok-cli on the file."""
    path = logic_file("uart")
    settle(path)
    t0 = time.perf_counter()
    out = output([program("tools/cli/korvane-cli"), "decode", path, "--protocol", "uart:baudrate=115200",
                  "--channel", "rx=rx", "--annotations", "rx-data"])
    ours = time.perf_counter() - t0
    lines = sum(" uart rx-data " in line for line in out.splitlines())
    settle(path)
    f = figures([PY, HERE / "sr/logic.py", "decode", path])
    if lines != f["annotations"]:
        raise RuntimeError(f"different decodes: {lines} bytes against sigrok-cli's {f['annotations']:.0f}")
    return ours, f["seconds"], f["seconds"] / ours


MODULE = HERE / "python/bench_module.py"


def module_cmd(*args):
    """The korvane module's side, run by the Debian interpreter from the build tree."""
    return [PY, MODULE, *args]


def module_env():
    return {**os.environ, "PYTHONPATH": str(BUILD / "python")}


def module(*args):
    return figures(module_cmd(*args), env=module_env())


def py_capture_pyvisa():
    with Sim("--points", points(20_000_000)) as sim:
        ours = module("capture", sim.port, repeats(3))["seconds"]
        peer = figures([PY, HERE / "capture/peer_pyvisa.py", sim.port, repeats(3), "numpy"])["seconds"]
    return ours, peer, peer / ours


def py_capture_volts():
    with Sim("--points", points(20_000_000)) as sim:
        ours = module("volts", sim.port, repeats(3))["seconds"]
        peer = figures([PY, HERE / "capture/peer_pyvisa.py", sim.port, repeats(3), "volts"])["seconds"]
    return ours, peer, peer / ours


FOLDER = HERE / "python/bench_folder.py"


def recorded_folder():
    """50 recorded files of CH1 and CH2, 2 M samples each (a quick run: 5 of 2000), made once."""
    count, n = (5, points(2_000_000)) if QUICK else (50, 2_000_000)
    folder = SCRATCH / f"folder-{count}x{n}"
    if not folder.exists() or len(list(folder.glob("DS*.h5"))) != count:
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("DS*"):
            old.unlink()
        with Sim("--points", n) as sim:
            output([PY, FOLDER, "make", folder, sim.port, count], env=module_env())
    settle(*sorted(folder.glob("DS*.h5")))
    return folder


def py_folder(mode):
    """open_folder's statistics with dask (`mode`: its threads, or a LocalCluster) against a
    loop of korvane.load; both must give the same figures."""
    def case():
        folder = recorded_folder()
        checks = {}

        def side(name, cmd):
            got = figures(cmd, env=module_env())
            checks.setdefault(name, got["check"])
            return got
        best = {"ours": float("inf"), "peer": float("inf")}
        for _ in range(repeats(3)):
            best["ours"] = min(best["ours"], side("ours", [PY, FOLDER, mode, folder])["seconds"])
            best["peer"] = min(best["peer"], side("peer", [PY, FOLDER, "loop", folder])["seconds"])
        if abs(checks["ours"] - checks["peer"]) > 1e-6 * max(1.0, abs(checks["peer"])):
            raise RuntimeError(f"open_folder gave {checks['ours']}, the loop of loads {checks['peer']}")
        return best["ours"], best["peer"], best["peer"] / best["ours"]
    return case


def py_capture_recv():
    with Sim("--points", points(20_000_000)) as sim:
        ours = module("capture", sim.port, repeats(10))["seconds"]
        peer = figures([capture_program(), "recv", sim.port, repeats(10)])["seconds"]
    return ours, peer, peer / ours


def py_rss():
    """Peak memory of a 1 x 200 M capture in Python against the C++ capture's own peak, same simulator.
    Korvane's column is what the capture added to the interpreter's own peak (python3, numpy and
    the module before any record: baseline_mb, about 30 MB)."""
    with Sim("--points", points(200_000_000)) as sim:
        theirs = figures([capture_program(), "rss", sim.port])
        ours = module("rss", sim.port)
    return ours["record_mb"], theirs["peak_mb"], ours["record_mb"] / theirs["peak_mb"]


def py_load(path, peer):
    def case():
        file = path()
        return turns(module_cmd("load", file, 1), [PY, HERE / peer[0], *peer[1:], file, 1],
                     before=lambda: settle(file), env=module_env())
    return case


# A row: name, description, function, unit of the two figures, target test,
# target text, the state both sides start from (a key of STATES).
CASES = [
    ("load-fast1", "load Fast CSV, 1 x 10 M", load_case("fast1.csv"), "s", lambda r: r >= 10, ">= 10", "load"),
    ("load-fast2", "load Fast CSV, 2 x 10 M", load_case("fast2.csv"), "s", lambda r: r >= 10, ">= 10", "load"),
    ("load-detail", "load Detail CSV, 1 x 10 M", load_case("detail.csv"), "s", lambda r: r >= 10, ">= 10", "load"),
    ("save-fast1", "save Fast CSV, 1 x 10 M", save_case("fast1.csv"), "s", lambda r: r >= 10, ">= 10", "save"),
    ("save-fast2", "save Fast CSV, 2 x 10 M", save_case("fast2.csv"), "s", lambda r: r >= 10, ">= 10", "save"),
    ("load-lsf", "load LSF, 100 M (numpy)", load_case("big.lsf"), "s", lambda r: r >= 0.67, ">= 0.67", "load"),
    ("capture-pyvisa", "capture 1 x 20 M (pyvisa-py)", capture_pyvisa, "s", lambda r: r >= 5, ">= 5", "session"),
    ("capture-recv", "capture 1 x 20 M (plain recv)", capture_recv, "s", lambda r: r >= 0.8, ">= 0.8", "session"),
    ("screen", "decode a screen image (numpy)", screen, "s", lambda r: r >= 5, ">= 5", "warm"),
    ("plot-png", "draw 2 x 10 M to PNG (matplotlib)", plot("png"), "s", lambda r: r >= 20, ">= 20", "warm"),
    ("plot-pan", "redraw 10 M after a pan (matplotlib)", plot("pan"), "s", lambda r: r >= 30, ">= 30", "warm"),
    ("rss-200m", "peak memory, capture 1 x 200 M (MB vs payload)", rss, "MB", lambda r: r <= 1.15, "<= 1.15 x",
     "once"),
    ("rss-4x200m-h5", "peak memory, capture 4 x 200 M to HDF5 (MB)", rss_4x200m_h5, "MB",
     lambda r: r <= 1.15, "<= 1.15 x", "once"),
    ("deep-summary", "min/max summary of 200 M codes (memcpy)", deep("summary"), "s", lambda r: r >= 0.5, ">= 0.5",
     "warm"),
    ("deep-zoom", "redraw 4 x 200 M after a zoom (one frame)", deep("zoom"), "s", lambda r: r >= 1, ">= 1", "warm"),
    ("deep-pan", "redraw 4 x 200 M, pan when zoomed (one frame)", deep("pan"), "s", lambda r: r >= 1, ">= 1",
     "warm"),
    ("deep-pan-overlays", "pan 4 x 200 M + 200 M ref + math (one frame)", deep("pan-overlays"), "s",
     lambda r: r >= 1, "<= 16.7 ms", "warm"),
    ("rss-render", "peak memory, render 4 x 50 M CSV (MB vs samples)", rss_render, "MB", lambda r: r <= 2.5,
     "<= 2.5 x", "once"),
    ("spectrum-1m", "spectrum 1 M points, Hann, dB (numpy rfft)", spectrum(1 << 20, 1 << 20, 10), "s",
     lambda r: r >= 1, ">= 1", "warm"),
    ("spectrum-16m", "spectrum 16 M points, Hann, dB (numpy rfft)", spectrum(16 << 20, 16 << 20, 3), "s",
     lambda r: r >= 1, ">= 1", "warm"),
    ("spectrum-welch", "Welch spectrum 200 M, 1 M FFT (numpy rfft)", spectrum(200_000_000, 1 << 20, 1), "s",
     lambda r: r >= 1, ">= 1", "warm"),
    ("continuous", "continuous capture 1 x 10 000 (per s vs cap)", continuous, "/s", lambda r: r >= 0.6, ">= 0.6",
     "session"),
    ("hunt", "stop-on-event continuous 1 x 10 k (no search, /s)", hunt, "/s", lambda r: r >= 0.9, ">= 0.9",
     "session"),
    ("stall", "GUI stall, 4 x 20 M at 40 MB/s (ms; peer: capture)", stall, "s", lambda r: r <= 50, "<= 50 ms",
     "once"),
    ("history", "continuous 1 x 10 k, history kept (/s vs off)", history, "/s", lambda r: r >= 0.95, ">= 0.95",
     "session"),
    ("trend-stall", "GUI stall, continuous 1 x 10 k + Trends (ms; peer: closed)", trend_stall, "s",
     lambda r: r <= 50, "<= 50 ms", "once"),
    ("choose-zoomed", "choose 4 x 200 M from the history, zoomed (one frame)", choose("zoomed"), "s",
     lambda r: r >= 1, "<= 16.7 ms", "warm"),
    ("choose-home", "choose 4 x 200 M from the history, Home (one frame)", choose("home"), "s",
     lambda r: r >= 1, "<= 16.7 ms", "warm"),
    ("record", "continuous 4 x 1 M, recording HDF5 to tmpfs", record, "s", lambda r: r >= 0.95, ">= 0.95",
     "session"),
    # Korvane's column is the resident memory after the last capture, the peer's after the
    # 1000th; the ratio column is the growth between them in percent.
    ("soak", "soak: 10 000 captures 1 x 10 k (RSS, growth %)", soak, "MB", lambda r: r <= 2, "<= 2 %", "session"),
    ("measure", "measure 1 x 200 M (numpy)", measure, "s", lambda r: r >= 5, ">= 5", "warm"),
    ("search-memcpy", "glitch search 1 x 200 M codes (memcpy)", search_glitch("memcpy"), "s", lambda r: r >= 0.5,
     ">= 0.5", "warm"),
    ("search-numpy", "glitch search 1 x 200 M codes (numpy)", search_glitch("numpy"), "s", lambda r: r >= 10,
     ">= 10", "warm"),
    ("hdf5-save", "save HDF5, 4 x 50 M codes (h5py)", file_save(".h5", "hdf5/peer.py"), "s", lambda r: r >= 1,
     ">= 1", "save"),
    ("hdf5-load", "load HDF5, 4 x 50 M codes (h5py)", file_load(".h5", "hdf5/peer.py"), "s", lambda r: r >= 1,
     ">= 1", "load"),
    ("hdf5-size", "HDF5 file vs CSV, 4 x 50 M (MB)", h5_size, "MB", lambda r: r >= 1, ">= 1", "size"),
    ("session-save", "save session 4 x 50 M + 10 pinned 1 M (h5py)", session_save, "s", lambda r: r >= 1,
     ">= 1", "save"),
    ("session-load", "open session 4 x 50 M + 10 pinned 1 M (h5py)", session_load, "s", lambda r: r >= 1,
     ">= 1", "load"),
    ("math-sub", "math CH1-CH2, 2 x 50 M to float32 (numpy)", math_case("CH1-CH2", ["sub", 0]), "s",
     lambda r: r >= 2, ">= 2", "warm"),
    ("math-lowpass", "low-pass 50 M, Butterworth 4 (sosfiltfilt)", math_case("lowpass(CH1, 1e6)", ["lowpass", 1e6]),
     "s", lambda r: r >= 2, ">= 2", "warm"),
    ("decode-uart", "decode UART, 1 x 20 M analog (sigrok-cli, logic .sr)", decode_uart, "s", lambda r: r >= 1,
     ">= 1", "load"),
    ("rss-decode", "peak memory, decode 1 x 200 M (MB vs samples)", rss_decode, "MB", lambda r: r <= 1.2,
     "<= 1.2 x", "once"),
    ("logic-load", "load logic session 16 x 200 M (sigrok-cli / numpy)", logic_load, "s", lambda r: r >= 1,
     ">= 1", "load"),
    ("rss-logic-load", "peak memory, load 16 x 200 M logic (MB vs packed)", rss_logic_load, "MB",
     lambda r: r <= 1.2, "<= 1.2 x", "once"),
    ("decode-logic", "decode UART, 1 x 200 M logic channel (sigrok-cli)", decode_logic, "s", lambda r: r >= 1,
     ">= 1", "load"),
    ("deep-pan-logic", "pan 4 x 200 M + 16 logic lanes (one frame)", deep("pan-logic"), "s", lambda r: r >= 1,
     ">= 1", "warm"),
    ("sr-save", "save sigrok session, 4 x 50 M (numpy+zipfile)", file_save(".sr", "sr/peer.py"), "s",
     lambda r: r >= 1, ">= 1", "save"),
    ("sr-load", "load sigrok session, 4 x 50 M (numpy+zipfile)", file_load(".sr", "sr/peer.py"), "s",
     lambda r: r >= 1, ">= 1", "load"),
    ("py-capture-pyvisa", "python: capture 1 x 20 M to numpy (pyvisa-py)", py_capture_pyvisa, "s",
     lambda r: r >= 10, ">= 10", "session"),
    ("py-capture-volts", "python: capture 1 x 20 M to float32 V (pyvisa-py)", py_capture_volts, "s",
     lambda r: r >= 10, ">= 10", "session"),
    ("py-folder-dask", "python: open_folder 50 x 2 x 2 M stats (dask threads)", py_folder("dask"), "s",
     lambda r: r >= 1, ">= 1", "load"),
    ("py-folder-cluster", "python: the same on a 2-worker LocalCluster", py_folder("cluster"), "s",
     lambda r: True, "correct", "load"),
    ("py-capture-recv", "python: capture 1 x 20 M to numpy (plain recv)", py_capture_recv, "s",
     lambda r: r >= 0.8, ">= 0.8", "session"),
    ("py-rss-200m", "python: peak memory, capture 1 x 200 M (MB vs C++)", py_rss, "MB", lambda r: r <= 1,
     "<= 1 x", "once"),
    ("py-load-hdf5", "python: load HDF5, 4 x 50 M codes (h5py)", py_load(lambda: saved(".h5"), ["hdf5/peer.py", "load"]),
     "s", lambda r: r >= 1, ">= 1", "load"),
    ("py-load-lsf", "python: load LSF, 100 M (numpy)", py_load(lambda: data("big.lsf"), ["files/peer.py", "load-lsf"]),
     "s", lambda r: r >= 1, ">= 1", "load"),
]


def fmt(v, unit):
    if unit == "s":
        return f"{v * 1000:.1f} ms" if v < 1 else f"{v:.3f} s"
    return f"{v:.1f} {unit}"


def first_line(path, pattern=None):
    try:
        for line in Path(path).read_text().splitlines():
            if pattern is None or line.startswith(pattern):
                return line.split(":", 1)[-1].strip() if pattern else line.strip()
    except OSError:
        pass
    return "?"


def machine():
    """One line naming the machine, and how busy it was when the run started."""
    mem = first_line("/proc/meminfo", "MemTotal")
    gib = int(mem.split()[0]) / 2 ** 20 if mem[:1].isdigit() else 0
    cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[:1]
    return (f"{platform.node()}: {len(os.sched_getaffinity(0))} cores ({first_line('/proc/cpuinfo', 'model name')}), "
            f"{gib:.0f} GiB, Debian {first_line('/etc/debian_version')}, Linux {platform.release()}, "
            f"{cxx[0] if cxx else 'c++ ?'}; load average {os.getloadavg()[0]:.1f}; {time.strftime('%Y-%m-%d %H:%M')}")


def main():
    global BUILD, SCRATCH, QUICK
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", action="append", help="run only this case (repeatable)")
    ap.add_argument("--list", action="store_true", help="list the case names")
    ap.add_argument("--quick", action="store_true",
                    help="every case once at a small size, to see that each runs (figures mean nothing)")
    ap.add_argument("--build", type=Path, help="the build tree with the benchmark programs (default build-release)")
    args = ap.parse_args()
    QUICK = args.quick
    if args.build:
        BUILD = args.build.resolve()
    SCRATCH = BUILD / "bench-quick" if QUICK else SCRATCH
    for row in CASES:
        if len(row) != 7 or row[6] not in STATES:
            print(f"case {row[0]}: its row must end with the state both sides start from, one of "
                  f"{', '.join(STATES)}", file=sys.stderr)
            return 2
    if args.list:
        for name, desc, *_ in CASES:
            print(f"{name:18} {desc}")
        return 0
    chosen = [c for c in CASES if not args.case or c[0] in args.case]
    unknown = set(args.case or ()) - {c[0] for c in CASES}
    if not chosen or unknown:
        print(f"no such case: {', '.join(sorted(unknown))}; see --list", file=sys.stderr)
        return 2
    print(f"# {machine()}" + (" (quick run: small sizes, figures mean nothing)" if QUICK else ""))
    print(f"| {'case':46} | {'Korvane':>10} | {'peer':>10} | {'ratio':>7} | {'target':>9} | met | both start |")
    print(f"|{'-' * 48}|{'-' * 12}|{'-' * 12}|{'-' * 9}|{'-' * 11}|-----|{'-' * 12}|")
    met = short = failed = 0
    for name, desc, fn, unit, ok, target, state in chosen:
        try:
            ours, peer, ratio = fn()
        except Exception as e:  # one broken case must not hide the others
            print(f"| {desc:46} | {'failed':>10} | {'':>10} | {'':>7} | {target:>9} | no  | {STATES[state]} |  "
                  f"{name}: {e}", flush=True)
            failed += 1
            continue
        good = ok(ratio)
        met += good
        short += not good
        print(f"| {desc:46} | {fmt(ours, unit):>10} | {fmt(peer, unit):>10} | {ratio:7.2f} | {target:>9} | "
              f"{'yes' if good else 'no ':3} | {STATES[state]} |", flush=True)
    print("\nBoth start: " + "; ".join(f"{STATES[k]}: {HOW[k]}" for k in STATES
                                     if any(c[6] == k for c in chosen)) + ".")
    if QUICK:
        print(f"{len(chosen) - failed} ran, {failed} failed to run")
    else:
        print(f"{met} met, {short} short, {failed} failed to run; load average {os.getloadavg()[0]:.1f} at the end")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
