"""korvane-cli search on synthetic records with known events, held to search_reference (numpy)."""
import json
import subprocess
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

import korvane
import search_reference as ref
from conftest import CLI, SIM, cli

DT = 1e-9
STEP = 1 / 400  # volts per code: 12-bit codes at 1 V per division
N = 20000


@pytest.fixture(scope="session")
def template(tmp_path_factory):
    """An HDF5 file as Korvane writes it, whose channel the cases replace."""
    folder = tmp_path_factory.mktemp("template")
    subprocess.run([str(SIM), "files", str(folder), "--format", "3.0A", "--points", "1000"], check=True,
                   capture_output=True)
    path = folder / "template.h5"
    cli("convert", folder / "3.0A-CH1.lsf", path)
    return path.read_bytes()


@pytest.fixture
def record(template, tmp_path):
    """write(codes) -> an .h5 file whose CH1 holds the codes at DT and STEP."""
    def write(codes, name="r.h5"):
        path = tmp_path / name
        path.write_bytes(template)
        with h5py.File(path, "r+") as f:
            attrs = dict(f["CH1"].attrs)
            del f["CH1"]
            ds = f.create_dataset("CH1", data=np.asarray(codes, dtype=np.int16))
            for k, v in attrs.items():
                ds.attrs[k] = v
            ds.attrs["dt"] = DT
            ds.attrs["t0"] = -len(codes) * DT / 2
            ds.attrs["scale"] = STEP
            f.attrs["data_bits"] = 12
        return path
    return write


def square(n=N, period=400, amplitude=400, ramp=4, noise=0.0, seed=1):
    """A clock of +-amplitude codes, low first, with straight edges `ramp` samples long."""
    phase = np.arange(n) % period
    half = period // 2
    x = np.where(phase < half, -1.0, 1.0)
    rise = (phase >= half) & (phase < half + ramp)
    fall = phase >= period - ramp
    x[rise] = -1 + 2 * (phase[rise] - half) / ramp
    x[fall] = 1 - 2 * (phase[fall] - (period - ramp)) / ramp
    x = x * amplitude
    if noise:
        x = x + np.random.default_rng(seed).normal(0, noise, n)
    return np.round(x)


def put(x, at, width, value):
    y = np.array(x, dtype=np.float64)
    y[at:at + width] = value
    return y


def with_glitches(x):
    """Narrow pulses at the record's start, inside it and near its end, and a pulse the end cuts off."""
    y = put(x, 2, 3, 400)          # positive, in the first low half
    y = put(y, 5030, 6, -400)      # negative, in a high half
    y = put(y, 9250, 1, 400)       # one sample wide
    y = put(y, N - 40, 4, -400)    # negative, near the end
    y[N - 12:] = -400
    y[N - 2:] = 400                # rises, never falls again: no pulse
    return y


def with_runts(x):
    y = put(x, 1040, 30, 80)       # from low to 0.2 V and back: positive runt
    y = put(y, 1250, 20, -60)      # from high to -0.15 V and back: negative runt
    y = put(y, 7020, 10, 380)      # almost high: still a runt with high at 0.98 V... not above 1 V
    return y


def run_search(path, *args):
    p = cli("search", path, "--channel", "1", "--json", *args, check=False)
    assert p.returncode in (0, 1), p.stderr
    hits = [json.loads(line) for line in p.stdout.splitlines()]
    assert (p.returncode == 0) == bool(hits)
    return hits


def seconds(t, n=N):
    return -n * DT / 2 + np.asarray(t, dtype=np.float64) * DT


def check_times(hits, expected, n=N):
    assert len(hits) == len(expected), (hits[:5], expected[:5])
    if expected:
        np.testing.assert_allclose([h["start"] for h in hits], seconds([e[0] for e in expected], n), rtol=0, atol=1e-15)
        np.testing.assert_allclose([h["end"] for h in hits], seconds([e[1] for e in expected], n), rtol=0, atol=1e-15)


V = 1 / STEP  # codes per volt

CASES = [
    # name, signal, arguments, reference over the codes
    ("glitch clean", lambda: with_glitches(square()), ["--glitch", "<20ns", "--level", "0.1", "--hysteresis", "0.1"],
     lambda x: ref.pulses(x, 0.1 * V, 0.1 * V, DT, lambda w: w < 20e-9)),
    ("glitch noisy with hysteresis", lambda: with_glitches(square(noise=12)),
     ["--glitch", "20ns", "--level", "0.1", "--hysteresis", "0.3"],
     lambda x: ref.pulses(x, 0.1 * V, 0.3 * V, DT, lambda w: w < 20e-9)),
    ("glitch noisy without hysteresis", lambda: with_glitches(square(noise=12)),
     ["--glitch", "<5ns", "--level", "0.0", "--hysteresis", "0"],
     lambda x: ref.pulses(x, 0.0, 0.0, DT, lambda w: w < 5e-9)),
    ("positive pulses longer", lambda: with_glitches(square()),
     ["--pulse", ">150ns", "--level", "0", "--hysteresis", "0.2", "--polarity", "positive"],
     lambda x: ref.pulses(x, 0, 0.2 * V, DT, lambda w: w > 150e-9, "positive")),
    ("pulses between", lambda: with_glitches(square(noise=3)),
     ["--pulse", "3ns:6.5ns", "--level", "-0.2", "--hysteresis", "0.1"],
     lambda x: ref.pulses(x, -0.2 * V, 0.1 * V, DT, lambda w: 3e-9 <= w <= 6.5e-9)),
    ("falling edges", lambda: with_glitches(square(noise=5)),
     ["--edge", "falling", "--level", "0.33", "--hysteresis", "0.1"],
     lambda x: ref.edges(x, 0.33 * V, 0.1 * V, "negative")),
    ("either edge", lambda: square(n=5000), ["--edge", "either", "--level", "-0.4", "--hysteresis", "0"],
     lambda x: ref.edges(x, -0.4 * V, 0)),
    ("runts", lambda: with_runts(square()), ["--runt", "either", "--low", "-0.5", "--high", "0.99", "--hysteresis", "0.05"],
     lambda x: ref.runts(x, -0.5 * V, 0.99 * V, 0.05 * V)),
    ("negative runts in noise", lambda: with_runts(square(noise=8)),
     ["--runt", "negative", "--low", "-0.5", "--high", "0.5", "--hysteresis", "0.1"],
     lambda x: ref.runts(x, -0.5 * V, 0.5 * V, 0.1 * V, "negative")),
    ("leaving the band", lambda: 400 * np.sin(np.arange(N) / 700.0),
     ["--window", "leaving", "--low", "-0.6", "--high", "0.7", "--time", "300ns", "--hysteresis", "0.02"],
     lambda x: ref.windows(x, -0.6 * V, 0.7 * V, 0.02 * V, DT, 300e-9)),
    ("entering the band below", lambda: 400 * np.sin(np.arange(N) / 700.0) + np.random.default_rng(3).normal(0, 6, N),
     ["--window", "entering", "--low", "-0.6", "--high", "0.7", "--time", "100ns", "--hysteresis", "0.1"],
     lambda x: ref.windows(x, -0.6 * V, 0.7 * V, 0.1 * V, DT, 100e-9, leaving=False)),
    ("timeout", lambda: put(square(), 6000, 3000, -400),
     ["--timeout", "250ns", "--level", "0", "--hysteresis", "0.2"],
     lambda x: ref.timeouts(x, 0, 0.2 * V, DT, 250e-9)),
    ("timeout rising only", lambda: put(square(), 6000, 3000, -400),
     ["--timeout", "401ns", "--level", "0", "--hysteresis", "0.2", "--polarity", "rising"],
     lambda x: ref.timeouts(x, 0, 0.2 * V, DT, 401e-9, "positive")),
]


@pytest.mark.parametrize("name, signal, args, reference", CASES, ids=[c[0] for c in CASES])
def test_search_matches_reference(record, name, signal, args, reference):
    x = np.round(signal())
    hits = run_search(record(x), *args)
    expected = reference(x)
    check_times(hits, expected, len(x))
    for h, e in zip(hits, expected):
        if h["condition"] in ("pulse", "glitch"):
            assert h["polarity"] == e[2] and h["width"] == pytest.approx(e[3], abs=1e-15)
        elif h["condition"] == "runt":
            assert h["polarity"] == e[2] and h["peak"] == pytest.approx(e[3] * STEP, abs=1e-12)
        elif h["condition"] == "window":
            assert h["polarity"] == e[2] and h["duration"] == pytest.approx(e[3], abs=1e-15)
        elif h["condition"] == "edge":
            assert h["polarity"] == e[2]
        elif h["condition"] == "timeout":
            assert h["duration"] == pytest.approx(e[2], abs=1e-15)


def test_known_glitches_are_found(record):
    """The four narrow pulses put into a clean clock, and nothing else."""
    # The low stretch of 10 ns before the cut-off pulse is no glitch of under 8 ns.
    hits = run_search(record(with_glitches(square())), "--glitch", "<8ns", "--level", "0.1")
    assert [h["polarity"] for h in hits] == ["positive", "negative", "positive", "negative"]
    np.testing.assert_allclose([h["width"] for h in hits], [3e-9, 6e-9, 1e-9, 4e-9], atol=0.6e-9)


def test_math_channel_is_searched_as_values(record):
    x = with_glitches(square(noise=4))
    hits = cli("search", record(x), "--math", "CH1*2", "--json", "--glitch", "<20ns", "--level", "0.2",
               "--hysteresis", "0.4").stdout.splitlines()
    expected = ref.pulses(x * STEP * 2, 0.2, 0.4, DT, lambda w: w < 20e-9)
    check_times([json.loads(h) for h in hits], expected)


def test_range_and_max(record):
    path = record(square())
    every = run_search(path, "--edge", "rising", "--level", "0")
    assert len(every) == N // 400
    some = run_search(path, "--edge", "rising", "--level", "0", "--range", "-5e-6:2e-6")
    assert [h["start"] for h in some] == [h["start"] for h in every if -5e-6 <= h["start"] <= 2e-6]
    assert run_search(path, "--edge", "rising", "--level", "0", "--max", "3") == every[:3]


def test_text_lines(record):
    p = cli("search", record(with_glitches(square())), "--channel", "CH1", "--glitch", "<20ns", "--level", "0")
    first = p.stdout.splitlines()[0].split()
    assert first[2:] == ["glitch", "positive", "3.000", "ns"] and float(first[0]) == pytest.approx(-1e-5 + 1.5e-9, abs=1e-9)


@pytest.mark.parametrize("args, status, says", [
    (["--glitch", "<20ns", "--level", "5"], 1, ""),                       # no hits: 1, nothing printed
    (["--glitch", "<20ns", "--low", "1"], 2, "--low does not apply to --glitch"),
    (["--glitch", "soon"], 2, "--glitch takes a time"),
    (["--edge", "up"], 2, "--edge takes positive"),
    (["--edge", "rising", "--glitch", "<2ns"], 2, "one condition"),
    ([], 2, "search needs a condition"),
    (["--window", "leaving", "--low", "1"], 2, "--low and --high"),
    (["--runt", "either", "--low", "1", "--high", "0"], 2, "--low must lie below --high"),
    (["--edge", "rising", "--level", "12 parsecs"], 2, "--level takes a level"),
    (["--edge", "rising", "--max", "0"], 2, "--max"),
])
def test_exit_statuses(record, args, status, says):
    p = cli("search", record(square(n=4000)), "--channel", "1", *args, check=False)
    assert p.returncode == status, p
    assert says in p.stderr
    if status == 1:
        assert p.stdout == "" and p.stderr == ""


def test_failures_name_the_file(record, tmp_path):
    p = cli("search", record(square(n=4000)), "--channel", "2", "--edge", "rising", check=False)
    assert p.returncode == 1 and "holds no CH2" in p.stderr
    p = cli("search", tmp_path / "missing.h5", "--channel", "1", "--edge", "rising", check=False)
    assert p.returncode == 1 and "missing.h5" in p.stderr
    flat = record(np.zeros(4000))
    p = cli("search", flat, "--channel", "1", "--edge", "rising", check=False)
    assert p.returncode == 1 and "no two levels" in p.stderr


def test_decoded_on_simulated_uart(tmp_path):
    subprocess.run([str(SIM), "files", str(tmp_path), "--format", "3.0A", "--points", "100000",
                    "--signal", "1=uart:115200:Hello"], check=True, capture_output=True)
    path = tmp_path / "3.0A-CH1.lsf"
    p = cli("search", path, "--decoded", "rx-data", "--text", "l", "--protocol", "uart:format=ascii",
            "--channel", "rx=CH1", "--json", check=False)
    hits = [json.loads(line) for line in p.stdout.splitlines()]
    assert p.returncode == 0, p.stderr
    assert [h["text"] for h in hits] and all(h["text"] == "l" for h in hits)
    none = cli("search", path, "--decoded", "rx-data", "--text", "Z", "--protocol", "uart:format=ascii",
               "--channel", "rx=CH1", check=False)
    assert none.returncode == 1 and none.stdout == ""


class LoggingSim:
    """korvane-sim with --log into a file (the faults it puts in are named there)."""

    def __init__(self, folder, *args):
        self.log = folder / "sim.log"
        self.out = open(self.log, "w")
        self.proc = subprocess.Popen([str(SIM), "--port", "0", "--log", *map(str, args)], stdout=self.out, text=True)
        for _ in range(100):
            text = self.log.read_text()
            if text.startswith("port ") and "\n" in text:
                break
            time.sleep(0.05)
        self.resource = f"TCPIP0::127.0.0.1::{text.split()[1]}::SOCKET"

    def faults(self):
        return [line.split() for line in self.log.read_text().splitlines() if line.startswith("fault ")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.out.close()


@pytest.fixture
def logging_sim(tmp_path):
    started = []

    def start(*args):
        sim = LoggingSim(tmp_path, *args)
        started.append(sim)
        return sim
    yield start
    for sim in started:
        sim.stop()


def found_record(stdout):
    line = next(l for l in stdout.splitlines() if l.startswith("found in record"))
    return int(line.split()[3])


def test_capture_until_stops_on_the_record_that_holds_the_glitch(logging_sim, tmp_path):
    """One glitch in 50 records on average: capture stops on the first record the simulator put one in."""
    sim = logging_sim("--glitch", "2=0.02:5us", "--seed", "4")
    out = tmp_path / "found"
    out.mkdir()
    p = cli("capture", sim.resource, "--channels", "2", "--until", "glitch=<20us", "--level", "0", "--out", out,
            check=False)
    assert p.returncode == 0, p.stderr
    faults = sim.faults()
    assert faults and faults[0][1:3] == ["glitch", "CH2"]
    record, sample = int(faults[0][4]), int(faults[0][6])
    assert found_record(p.stdout) == record
    assert len(faults) == 1 and record > 1  # it stopped at the first, which was not in the first record
    saved = list(out.iterdir())
    assert len(saved) == 1 and saved[0].suffix == ".h5"
    hits = run_search_file(saved[0], "2", "--glitch", "<20us", "--level", "0")
    with h5py.File(saved[0]) as f:
        t0, dt = f["CH2"].attrs["t0"], f["CH2"].attrs["dt"]
    assert len(hits) == 1 and hits[0]["start"] == pytest.approx(t0 + (sample - 0.5) * dt, abs=dt)
    assert hits[0]["width"] == pytest.approx(5e-6, abs=dt)


def run_search_file(path, channel, *args):
    p = cli("search", path, "--channel", channel, "--json", *args, check=False)
    assert p.returncode in (0, 1), p.stderr
    return [json.loads(line) for line in p.stdout.splitlines()]


@pytest.mark.parametrize("fault, until, extra", [
    (["--runt", "2=1:0.5"], "runt=either", ["--low", "-1", "--high", "2"]),
    (["--dropout", "2=1:100us"], "window=entering", ["--low", "-0.5", "--high", "0.5", "--time", "50us"]),
    (["--glitch", "1=1:20us"], "glitch=<40us", []),
])
def test_each_fault_is_found_where_the_simulator_put_it(logging_sim, tmp_path, fault, until, extra):
    sim = logging_sim(*fault)
    channel = fault[1][0]
    p = cli("capture", sim.resource, "--channels", channel, "--until", until, *extra, "--out", tmp_path,
            "--search-channel", channel, check=False)
    assert p.returncode == 0, p.stderr
    assert found_record(p.stdout) == 1
    first, width = int(sim.faults()[0][6]), int(sim.faults()[0][8])
    hit = p.stdout.splitlines()[p.stdout.splitlines().index(next(l for l in p.stdout.splitlines()
                                                                   if l.startswith("saved "))) + 1].split()
    # 10 000 samples over 10 ms: sample i at -5 ms + i us.
    assert float(hit[0]) == pytest.approx(-5e-3 + first * 1e-6, abs=2e-6)
    assert float(hit[1]) == pytest.approx(-5e-3 + (first + width) * 1e-6, abs=2e-6)


def test_faults_are_seeded(logging_sim, tmp_path):
    def places(seed):
        sim = logging_sim("--glitch", "2=0.3:5us", "--seed", seed)
        cli("capture", sim.resource, "--channels", "2", "--count", "12", "--out", tmp_path / f"s{seed}-{len(runs)}")
        sim.stop()
        return [f[4:7] for f in sim.faults()]
    runs = []
    for seed in (7, 7, 8):
        (tmp_path / f"s{seed}-{len(runs)}").mkdir()
        runs.append(places(seed))
    assert runs[0] == runs[1] and runs[0] and runs[0] != runs[2]


@pytest.mark.parametrize("args, status, says", [
    (["--until", "glitch=<20us", "--count", "3"], 1, "nothing found in 3 records"),
    (["--until", "wobble"], 2, "--until takes CONDITION=ARGUMENT"),
    (["--until", "glitch=<20us", "--csv", "x.csv"], 2, "does not go with --until"),
    (["--until", "glitch=<20us", "--search-channel", "3"], 2, "one of the captured --channels"),
    (["--level", "1", "--count", "2"], 2, "--level goes with --until"),
])
def test_capture_until_exit_statuses(sim, tmp_path, args, status, says):
    p = cli("capture", sim.resource, "--channels", "2", "--out", tmp_path, *args, check=False)
    assert p.returncode == status, p
    assert says in p.stderr


@pytest.mark.parametrize("args, says", [
    (["--glitch", "0.1"], "--glitch takes [CH=]RATE:WIDTH"),
    (["--glitch", "5=0.1:5ns"], "CH= takes a channel 1..4"),
    (["--runt", "1=0.1:high"], "LEVEL in volts"),
    (["--dropout", "1=0.1:-5us"], "TIME is a time"),
    (["--model", "VX1102E", "--glitch", "3=0.1:5ns"], "no channel 3"),
])
def test_simulator_refuses_bad_faults(args, says):
    p = subprocess.run([str(SIM), *args], capture_output=True, text=True)
    assert p.returncode == 2 and says in p.stderr, p


def python_call(args):
    """The CLI's options as korvane.search's arguments."""
    condition, argument, kwargs = args[0][2:], args[1], {}
    for option, value in zip(args[2::2], args[3::2]):
        kwargs[option[2:]] = value
    return condition, argument, kwargs


@pytest.mark.parametrize("name, signal, args, reference", CASES, ids=[c[0] for c in CASES])
def test_python_search_matches_reference(record, name, signal, args, reference):
    x = np.round(signal())
    w = korvane.load(record(x))["CH1"]
    condition, argument, kwargs = python_call(args)
    hits = korvane.search(w, condition, argument, **kwargs)
    expected = reference(x)
    assert hits.dtype.names[:5] == ("start", "end", "first", "last", "polarity")
    assert len(hits) == len(expected)
    if expected:
        np.testing.assert_allclose(hits["start"], seconds([e[0] for e in expected], len(x)), rtol=0, atol=1e-15)
        np.testing.assert_allclose(hits["end"], seconds([e[1] for e in expected], len(x)), rtol=0, atol=1e-15)
    # The same hits as the CLI's JSON, field for field.
    cli_hits = run_search(record(x, "again.h5"), *args)
    value = hits.dtype.names[5]
    assert [h[value] for h in cli_hits] == pytest.approx(list(hits[value]), abs=1e-12)
    assert [h["polarity"] for h in cli_hits] == list(hits["polarity"])


def test_python_search_arguments(record):
    path = record(with_glitches(square()))
    w = korvane.load(path)["CH1"]
    hits = korvane.search(w, "glitch", "<8ns", level="100 mV", max=2)
    assert len(hits) == 2 and list(hits["polarity"]) == ["positive", "negative"]
    assert hits["width"][0] == pytest.approx(korvane.search(w, "pulse", "<8ns", level=0.1)["width"][0])
    assert len(korvane.search(w, "timeout", 1e-3)) == 0
    ranged = korvane.search(w, "edge", "rising", level=0, range=(-5e-6, 2e-6))
    assert list(ranged["start"]) == pytest.approx([h["start"] for h in run_search(path, "--edge", "rising", "--level", "0",
                                                                     "--range", "-5e-6:2e-6")], abs=1e-17)
    for bad in [dict(condition="wobble"), dict(condition="glitch", argument="soon"),
                dict(condition="glitch", argument="<8ns", low=1), dict(condition="decoded", argument="rx-data"),
                dict(condition="window", argument="leaving")]:
        with pytest.raises(ValueError):
            korvane.search(w, **bad)
    with pytest.raises(korvane.Error, match="no two levels"):
        korvane.search(korvane.load(record(np.zeros(4000), "flat.h5"))["CH1"], "edge", "rising")


def test_logic_channel_of_a_real_capture():
    """The TX line of another instrument's UART capture: its falling edges are the frames' start bits,
    each half way between two samples; a runt is no logic condition."""
    path = Path(__file__).resolve().parents[1] / "captures" / "mtk3339_8n1_9600.sr"
    if not path.exists():
        pytest.skip("no capture")
    p = cli("search", path, "--channel", "TX", "--edge", "falling", "--json", "--max", "5")
    hits = [json.loads(line) for line in p.stdout.splitlines()]
    assert len(hits) == 5 and all(h["polarity"] == "falling" and h["level"] == 0 for h in hits)
    frames = [h["start"] for h in hits]
    assert frames == sorted(frames)
    p = cli("search", path, "--channel", "TX", "--runt", "either", check=False)
    assert p.returncode == 2 and p.stderr.count("\n") == 1 and "TX" in p.stderr


def test_python_decoded_on_the_annotations_decode_returned():
    """The decoded condition on korvane.decode's array: the hits of korvane-cli search --decoded on
    another instrument's UART capture, by class and text pattern; range, max and what does not apply."""
    path = Path(__file__).resolve().parents[1] / "captures" / "mtk3339_8n1_9600.sr"
    if not path.exists():
        pytest.skip("no capture")
    annotations = korvane.decode(korvane.load(path), "uart:baudrate=9600", rx="TX")
    p = cli("search", path, "--decoded", "rx-data", "--text", "2?", "--protocol", "uart:baudrate=9600",
            "--channel", "rx=TX", "--json")
    expected = [json.loads(line) for line in p.stdout.splitlines()]
    hits = korvane.search(annotations, "decoded", "rx-data", text="2?")
    assert hits.dtype.names == ("start", "end", "first", "last", "text")
    assert len(hits) == len(expected) > 0
    assert list(hits["start"]) == pytest.approx([h["start"] for h in expected], abs=1e-12)
    assert list(hits["text"]) == [h["text"] for h in expected]
    # Classes by pattern too, any case; no class and no text: every annotation.
    assert len(korvane.search(annotations, "decoded", "RX-DAT?", text="2?")) == len(expected)
    assert len(korvane.search(annotations, "decoded")) == len(annotations)
    assert len(korvane.search(annotations, "decoded", "rx-data", text="zz")) == 0
    first = hits["start"][0]
    assert len(korvane.search(annotations, "decoded", "rx-data", text="2?", max=3)) == 3
    ranged = korvane.search(annotations, "decoded", "rx-data", text="2?", range=(first, first))
    assert list(ranged["start"]) == [first]
    for bad in [dict(level=1), dict(polarity="positive")]:
        with pytest.raises(ValueError, match="does not apply"):
            korvane.search(annotations, "decoded", "rx-data", **bad)
    with pytest.raises(ValueError, match="korvane.decode"):
        korvane.search(np.zeros(3), "decoded", "rx-data")
    with pytest.raises(ValueError, match="text belongs"):
        korvane.search(annotations, "edge", "rising", text="2?")
