"""The korvane module against korvane-cli and h5py on the same simulator and files."""
import gc
import json
import os
import signal
import sys
import threading
from pathlib import Path

import h5py
import numpy as np
import pytest

import korvane
from conftest import cli, cli_failure

CAPTURES = Path(__file__).resolve().parents[1] / "captures"


@pytest.mark.parametrize("sim_args, channels", [
    ((), (1,)),
    (("--bits", "12"), (1, 3)),
    (("--format", "2.0EP", "--bits", "10", "--display", "none"), (1, 2, 3, 4)),
    (("--model", "VX1102E", "--points", "50000"), (2,)),
])
def test_capture_equals_cli_h5(start_sim, tmp_path, sim_args, channels):
    sim = start_sim(*sim_args)
    path = tmp_path / "cli.h5"
    cli("capture", sim.resource, "--channels", ",".join(map(str, channels)), "--h5", path)
    with korvane.open(sim.resource) as scope:
        rec = scope.capture(channels=channels)
        assert scope.channel_count in (2, 4) and scope.model in scope.idn
    with h5py.File(path) as f:
        assert rec.channels == tuple(f.attrs["channels"])
        assert rec.data_bits == f.attrs["data_bits"] and rec.model == f.attrs["model"]
        for name in rec.channels:
            w, ds = rec[name], f[name]
            assert w.codes.dtype == np.int16
            np.testing.assert_array_equal(w.codes, ds[:])
            for key in ("scale", "dt", "t0", "vdiv", "vpos", "hpos"):
                assert getattr(w, key) == ds.attrs[key], key
            assert w.unit == ds.attrs["unit"] and w.header == tuple(ds.attrs["header"])


def test_files_h5py_holds_open_load(tmp_path):
    """A notebook that has a file open in h5py still loads it (both open it in one HDF5 library)."""
    rec = korvane.load(CAPTURES / "RTC.sr")
    rec.save(tmp_path / "r.h5")
    korvane.save_session(tmp_path / "s.korvane", shown=rec, pinned=[rec])
    with h5py.File(tmp_path / "r.h5") as f, h5py.File(tmp_path / "s.korvane") as g:
        assert korvane.load(tmp_path / "r.h5").channels == rec.channels and set(f) == {"SCL", "SDA"}
        assert korvane.load(tmp_path / "s.korvane").channels == rec.channels
        assert len(korvane.open_session(tmp_path / "s.korvane").pinned) == 1 and "pinned" in g
        rec.save(tmp_path / "r.h5")  # replaced while h5py holds the old one
        assert korvane.load(tmp_path / "r.h5").channels == rec.channels


def test_demo_files_load_as_cli_converts(demo_files, tmp_path):
    """Every format the instrument writes loads, and saves the CSV convert writes."""
    assert {p.suffix.lower() for p in demo_files} == {".csv", ".lsf"}
    for path in demo_files:
        ours, theirs = tmp_path / "ours.csv", tmp_path / "theirs.csv"
        rec = korvane.load(path)
        rec.save(ours)
        cli("convert", path, theirs)
        assert ours.read_bytes() == theirs.read_bytes(), path.name
        back = korvane.load(theirs)
        assert back.channels == rec.channels
        for name in rec.channels:
            np.testing.assert_array_equal(back[name].codes, rec[name].codes)
            np.testing.assert_array_equal(back[name].values(), rec[name].values())


def test_h5_round_trip_keeps_the_instrument(sim, tmp_path):
    with korvane.open(sim.resource) as scope:
        rec = scope.capture(channels=(1, 2))
    rec.save(tmp_path / "a.h5")
    back = korvane.load(tmp_path / "a.h5")
    assert (back.model, back.resource) == (rec.model, sim.resource)
    back.save(tmp_path / "b.h5")
    cli("convert", tmp_path / "a.h5", tmp_path / "c.csv")
    back.save(tmp_path / "b.csv")
    assert (tmp_path / "b.csv").read_bytes() == (tmp_path / "c.csv").read_bytes()


def test_codes_are_read_only_views_that_outlive_their_record(sim):
    with korvane.open(sim.resource) as scope:
        rec = scope.capture(channels=(1, 2))
        codes = rec["CH1"].codes
        expected = codes.copy()
        assert not codes.flags.writeable and not codes.flags.owndata
        with pytest.raises(ValueError):
            codes[0] = 1
        del rec
        gc.collect()
        others = [scope.capture(channels=(1, 2)) for _ in range(3)]
        np.testing.assert_array_equal(codes, expected)
        # A record handed over is never written again: each capture has arrays of its own.
        addresses = {r["CH1"].codes.__array_interface__["data"][0] for r in others}
        assert codes.__array_interface__["data"][0] not in addresses and len(addresses) == 3


@pytest.mark.parametrize("start, stop", [(0, None), (10, 20), (-5, None), (0, -1), (50, 10)])
def test_values_and_times_follow_the_slice(sim, start, stop):
    with korvane.open(sim.resource) as scope:
        w = scope.capture()["CH1"]
    n = len(w)
    assert w.times()[-1] == w.t0 + (n - 1) * w.dt
    index = np.arange(n)[slice(start, stop)]
    np.testing.assert_array_equal(w.times(start, stop), w.t0 + index * w.dt)
    np.testing.assert_array_equal(w.values(np.float64, start, stop), w.codes[index] * w.scale)
    assert w.values(start=start, stop=stop).dtype == np.float32


@pytest.mark.parametrize("pick, range_", [
    (0, None),
    (3, None),
    (-1, None),
    (0, (-0.0004, 0.0003)),
])
def test_measure_equals_cli_json(demo_files, pick, range_):
    path = demo_files[pick]
    args = ["measure", path, "--json"] + (["--range", f"{range_[0]}:{range_[1]}"] if range_ else [])
    expected = json.loads(cli(*args).stdout)
    rec = korvane.load(path)
    assert list(expected) == list(rec.channels)
    for name, figures in expected.items():
        ours = korvane.measure(rec[name], range=range_)
        assert list(ours) == list(figures)
        for key, value in figures.items():
            if value is None:
                assert ours[key] is None, key
            else:
                assert ours[key] == pytest.approx(value, rel=1e-9), key
        assert isinstance(ours["edges"], (int, type(None)))


def test_measure_range_outside_the_record_fails_as_the_cli(demo_files):
    path = demo_files[0]
    message = cli_failure("measure", path, "--range", "5:6")
    with pytest.raises(korvane.Error) as e:
        korvane.measure(korvane.load(path)[0], range=(5, 6))
    assert str(e.value) == message


@pytest.mark.parametrize("window, size", [("hann", None), ("flattop", 1024), ("rect", 256), ("blackman-harris", 4096)])
def test_spectrum_equals_cli_csv(demo_files, tmp_path, window, size):
    path = demo_files[0]
    out = tmp_path / "s.csv"
    p = cli("spectrum", path, out, "--window", window, *(["--size", size] if size else []))
    rec = korvane.load(path)
    s = korvane.spectrum(rec[0], window=window, size=size)
    table = np.loadtxt(out, delimiter=",", skiprows=1, ndmin=2)
    np.testing.assert_allclose(s.frequency, table[:, 0], atol=s.bin_width / 10)
    np.testing.assert_allclose(s.level, table[:, 1], atol=0.0006)
    peak_line, rbw_line = p.stdout.strip().splitlines()[-2:]
    assert str(s) == peak_line
    assert rbw_line.startswith("RBW: ") and rbw_line.endswith(" Hz")
    assert float(rbw_line[5:-3]) == pytest.approx(s.rbw, rel=1e-3)
    s.save(tmp_path / "ours.csv")
    assert (tmp_path / "ours.csv").read_bytes() == out.read_bytes()
    # Read between bins: beside a local maximum, at least as high, within the worst scalloping.
    near = int(np.argmin(abs(s.frequency - s.peak[0])))
    top = s.level[max(near - 1, 0):near + 2].max()
    assert top - 1e-3 <= s.peak[1] <= top + 4


@pytest.mark.parametrize("name, content, error", [
    ("garbage.lsf", b"no block here", korvane.RejectedFileError),
    ("garbage.csv", b"a,b\r\n1,2\r\n", korvane.RejectedFileError),
    ("garbage.h5", b"\x89HDF\r\n\x1a\n" + b"\0" * 100, korvane.RejectedFileError),
    ("notes.txt", b"hello", korvane.RejectedFileError),
    ("missing.csv", None, korvane.Error),
])
def test_a_rejected_file_raises_the_cli_line(tmp_path, name, content, error):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    message = cli_failure("convert", path, tmp_path / "out.csv")
    with pytest.raises(error) as e:
        korvane.load(path)
    assert str(e.value) == message
    if content is not None:
        assert isinstance(e.value, ValueError)


def test_every_format_of_the_table_is_offered_and_round_trips(sim, tmp_path):
    formats = korvane.formats()
    assert {f["id"] for f in formats} >= {"csv", "lsf", "h5", "sr", "wav"}
    with korvane.open(sim.resource) as scope:
        rec = scope.capture(channels=(1, 2))
    for f in formats:
        ext = f["extensions"][0]
        if f["load"]:
            assert ext in korvane.load.__doc__, ext
        if not f["save"]:
            with pytest.raises(ValueError, match="save writes"):
                rec.save(tmp_path / ("no" + ext))
            assert not (tmp_path / ("no" + ext)).exists()
            continue
        assert ext in korvane.Record.save.__doc__, ext
        rec.save(tmp_path / ("out" + ext))
        back = korvane.load(tmp_path / ("out" + ext))
        assert back.channels == rec.channels, ext
        for name in rec.channels:
            np.testing.assert_array_equal(back[name].codes, rec[name].codes)


def test_open_folder_names_the_formats_a_recording_writes(tmp_path):
    pytest.importorskip("xarray")
    pytest.importorskip("dask")
    recorded = [f for f in korvane.formats() if f["save"]]
    with pytest.raises(korvane.Error, match="no recorded files") as e:
        korvane.open_folder(tmp_path)
    for f in recorded:
        assert "." + f["id"] in str(e.value), f["id"]
        assert f["label"] in korvane.open_folder.__doc__, f["label"]


def test_a_failed_save_leaves_the_older_file(sim, tmp_path):
    with korvane.open(sim.resource) as scope:
        rec = scope.capture()
    target = tmp_path / "a.h5"
    target.write_bytes(b"older")
    (tmp_path / "folder.h5").mkdir()
    with pytest.raises(korvane.Error, match="Failed to save"):
        rec.save(tmp_path / "folder.h5")
    assert target.read_bytes() == b"older"


def test_screen_is_an_image(sim):
    with korvane.open(sim.resource) as scope:
        img = scope.screen()
    assert img.shape == (480, 800, 3) and img.dtype == np.uint8 and not img.flags.writeable
    assert img.reshape(-1, 3).std(axis=0).max() > 0


def test_series_and_record_to_folder(sim, tmp_path):
    with korvane.open(sim.resource) as scope:
        records = list(scope.capture_series(count=3, interval=0.05, channels=(1, 2)))
        saved = korvane.record_to_folder(scope, tmp_path, count=5, channels=(1, 2))
    assert [r.channels for r in records] == [("CH1", "CH2")] * 3
    assert [p.split("/")[-1][:8] for p in saved] == [f"DS{i:06d}" for i in range(1, 6)]
    with korvane.open(sim.resource) as scope:
        with pytest.raises(korvane.Error, match="none: no such folder"):
            korvane.record_to_folder(scope, tmp_path / "none", count=1)
        (tmp_path / "file").write_text("")
        with pytest.raises(korvane.Error, match="file: not a folder"):
            korvane.record_to_folder(scope, tmp_path / "file", count=1)
        for bad in ({"channels": (5,)}, {"count": 0}, {"format": "png"}):
            with pytest.raises(ValueError):
                korvane.record_to_folder(scope, tmp_path, **{"count": 1, **bad})


def test_open_folder_without_xarray_names_the_packages(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "xarray", None)
    with pytest.raises(ImportError, match="python3-xarray python3-dask"):
        korvane.open_folder(tmp_path)


def test_everything_public_is_documented():
    assert korvane.__doc__ and korvane.__version__
    for name in korvane.__all__:
        item = getattr(korvane, name)
        assert (item.__doc__ or "").strip(), name
        for attr, member in vars(item).items() if isinstance(item, type) else []:
            if not attr.startswith("_") and callable(member) or isinstance(member, property):
                assert (member.__doc__ or "").strip(), f"{name}.{attr}"
