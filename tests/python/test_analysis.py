"""decode, math, measure and spectrum of the module against korvane-cli on the same files,
and of plain numpy arrays against the module's own Waveforms."""
import json
import subprocess

import numpy as np
import pytest

import korvane
from conftest import SIM, cli, cli_failure


@pytest.fixture(scope="module")
def bus_file(tmp_path_factory):
    """A record of a UART line (CH1) and an I2C bus (CH2 clock, CH3 data), as the instrument writes it."""
    folder = tmp_path_factory.mktemp("bus")
    subprocess.run([str(SIM), "files", str(folder), "--format", "3.0A", "--points", "100000",
                    "--signal", "1=uart:115200:Hello", "--signal", "2=i2c-scl", "--signal", "3=i2c-sda:50:0102"],
                   check=True, capture_output=True)
    return folder / "3.0A-Fast-CH1CH2CH3CH4.csv"


@pytest.mark.parametrize("protocol, roles, cli_roles, extra", [
    ("uart:baudrate=115200", {"rx": "CH1"}, "rx=CH1", {}),
    ("uart:baudrate=115200", {"rx": 0}, "rx=CH1", {"annotations": ["rx-data"]}),
    ("i2c", {"scl": "CH2", "sda": "CH3"}, "scl=CH2,sda=CH3", {"threshold": 0.1}),
    ("i2c", {"scl": "CH2", "sda": "CH3"}, "scl=CH2,sda=CH3", {"threshold": (-0.2, 0.2), "range": (-0.004, 0.003)}),
])
def test_decode_equals_cli_json(bus_file, protocol, roles, cli_roles, extra):
    args = ["decode", bus_file, "--protocol", protocol, "--channel", cli_roles, "--json"]
    if "annotations" in extra:
        args += ["--annotations", ",".join(extra["annotations"])]
    if "threshold" in extra:
        t = extra["threshold"]
        args += ["--threshold", f"{t[0]}:{t[1]}" if isinstance(t, tuple) else str(t)]
    if "range" in extra:
        args += ["--range", "{}:{}".format(*extra["range"])]
    expected = [json.loads(line) for line in cli(*args).stdout.splitlines()]
    rec = korvane.load(bus_file)
    got = korvane.decode(rec, protocol, **extra, **roles)
    assert len(got) == len(expected) > 0
    for a, e in zip(got, expected):
        assert (a["decoder"], a["class"], a["text"]) == (e["decoder"], e["class"], e["text"])
        assert a["start"] == pytest.approx(e["start"], rel=1e-11) and a["end"] == pytest.approx(e["end"], rel=1e-11)
        assert a["first"] <= a["last"]
    # In batches, the same annotations.
    batches = list(korvane.decode_chunks(rec, protocol, chunk=7, **extra, **roles))
    assert max(len(b) for b in batches) == 7
    np.testing.assert_array_equal(np.concatenate(batches), got)


@pytest.mark.parametrize("protocol, roles, error, match", [
    ("nosuch", {"rx": "CH1"}, ValueError, "unknown decoder 'nosuch'; decoders: .*uart"),
    ("uart:baudrate=115200", {"zz": "CH1"}, ValueError, "uart has no channel 'zz'"),
    ("uart:baudrate=115200", {}, ValueError, "rx="),
    ("uart:baudrate=115200", {"rx": "CH9"}, KeyError, "CH9"),
    ("uart:baudrate=115200", {"rx": 1.5}, TypeError, "float"),
])
def test_decode_refuses_what_the_cli_refuses(bus_file, protocol, roles, error, match):
    rec = korvane.load(bus_file)
    for decode in (korvane.decode, korvane.decode_chunks):  # both at the call
        with pytest.raises(error, match=match):
            decode(rec, protocol, **roles)


@pytest.mark.parametrize("expression", ["CH1-CH2", "lowpass(CH1, 1e4)", "CH1*CH3"])
def test_math_equals_cli_csv(bus_file, tmp_path, expression):
    out = tmp_path / "m.csv"
    cli("math", bus_file, expression, out)
    rec = korvane.load(bus_file)
    m = korvane.math(rec, expression)
    table = np.loadtxt(out, delimiter=",", skiprows=1)
    header = out.read_text().splitlines()[0]
    assert header.rstrip('"').endswith(f" ({m.unit})") and m.name == "M1" and m.expression == expression
    np.testing.assert_array_equal(np.asarray(m), table[:, 1].astype(np.float32))
    np.testing.assert_allclose(m.times(), table[:, 0], rtol=1e-9, atol=1e-15)
    assert m.codes is None and m.scale is None and len(m) == len(rec["CH1"])
    # A computed channel is measured as the CLI measures the record's own.
    assert korvane.measure(m)["max"] == pytest.approx(float(np.asarray(m).max()))


def test_math_error_is_the_cli_line(bus_file, tmp_path):
    message = cli_failure("math", bus_file, "CH1+", tmp_path / "m.csv")
    with pytest.raises(korvane.Error) as e:
        korvane.math(korvane.load(bus_file), "CH1+")
    assert str(e.value) == message


def test_an_array_is_measured_and_transformed_as_the_cli_does_values(demo_files):
    """An array is values in a unit, as a math channel is: measured as `measure --math` measures one."""
    path = demo_files[0]
    w = korvane.load(path)[0]
    values = np.asarray(w)
    assert values.dtype == np.float32 and len(values) == len(w)
    np.testing.assert_array_equal(values, w.values())
    assert np.asarray(w, dtype=np.float64).dtype == np.float64
    name = w.name + "*1"
    expected = json.loads(cli("measure", path, "--channels", w.name[2:], "--math", name, "--json").stdout)[name]
    for data in (values, values.astype(np.float64), list(values)):
        ours = korvane.measure(data, dt=w.dt, t0=w.t0)
        assert list(ours) == list(expected)
        for key, value in expected.items():
            assert ours[key] == (None if value is None else pytest.approx(value, rel=1e-9)), key
        assert korvane.measure(data, (-0.0004, 0.0003), dt=w.dt, t0=w.t0)["max"] == korvane.measure(
            korvane.math(korvane.load(path), name), (-0.0004, 0.0003))["max"]
        s, ref = korvane.spectrum(data, "flattop", 1024, dt=w.dt, t0=w.t0), korvane.spectrum(w, "flattop", 1024)
        np.testing.assert_allclose(s.level, ref.level, atol=0.001)
        assert s.peak[0] == ref.peak[0] and s.rbw == ref.rbw
    # numpy agrees on what it can say.
    m = korvane.measure(values, dt=w.dt)
    assert m["max"] == pytest.approx(values.max()) and m["mean"] == pytest.approx(values.mean(), abs=1e-6)


@pytest.mark.parametrize("call, error", [
    (lambda w, v: korvane.measure(v), TypeError),                       # an array needs dt
    (lambda w, v: korvane.measure(v, dt=0), ValueError),
    (lambda w, v: korvane.measure(v, dt=float("nan")), ValueError),
    (lambda w, v: korvane.measure(v.reshape(2, -1), dt=1e-6), ValueError),
    (lambda w, v: korvane.measure(w, dt=1e-6), ValueError),             # a Waveform has its own
    (lambda w, v: korvane.spectrum(w, size=0), ValueError),             # as --size 0
    (lambda w, v: korvane.spectrum(w, size=8), ValueError),
    (lambda w, v: korvane.spectrum(w, size=2**25), ValueError),
    (lambda w, v: korvane.spectrum(w, window="hamming"), ValueError),
])
def test_argument_checks(demo_files, call, error):
    w = korvane.load(demo_files[0])[0]
    with pytest.raises(error):
        call(w, np.asarray(w))


def test_spectrum_size_refusal_is_the_clis(demo_files, tmp_path):
    p = cli("spectrum", demo_files[0], tmp_path / "s.csv", "--size", "0", check=False)
    assert p.returncode != 0 and "--size must lie between 16 and 16777216" in p.stderr
    with pytest.raises(ValueError, match="^size must lie between 16 and 16777216$"):
        korvane.spectrum(korvane.load(demo_files[0])[0], size=0)
