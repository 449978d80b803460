"""Session files from scripts: what save_session writes open_session and the
window's readers give back, h5py reads the records as docs/session-layout.md
says, and files that are no session of this layout are refused."""
import datetime
import re
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

import korvane
from conftest import cli

DOC = Path(__file__).resolve().parents[2] / "docs/session-layout.md"
CAPTURES = Path(__file__).resolve().parents[1] / "captures"


@pytest.fixture(scope="module")
def session(demo_files, tmp_path_factory):
    """A session of a four-channel record on show, a labelled pinned one, a logic one and a reference."""
    by_name = {p.name: p for p in demo_files}
    four = korvane.load(next(p for n, p in by_name.items() if "CH1CH2CH3CH4" in n and n.endswith(".csv")))
    one = korvane.load(next(p for n, p in by_name.items() if n.endswith(".lsf")))
    logic = korvane.load(CAPTURES / "hantek_6022be_powerup.sr")
    path = tmp_path_factory.mktemp("session") / "bench.korvane"
    arrived = datetime.datetime(2027, 1, 3, 14, 8, 44, 123000, tzinfo=datetime.timezone.utc)
    korvane.save_session(path, shown=korvane.SessionRecord(four, label="live", sequence=120, arrived=arrived),
                         pinned=[korvane.SessionRecord(one, label="register 0x3c = 0x81: ringing", sequence=37),
                                 logic],
                         references=[korvane.Reference(one, name="golden.lsf", path="/moved/golden.lsf")],
                         state={"views": ["plot", "spectrum"], "cursors": {"a": 1.5e-6}})
    return path, four, one, logic, arrived


def same(a, b):
    assert a.channels == b.channels
    for name in a.channels:
        np.testing.assert_array_equal(a[name].codes, b[name].codes)
        assert a[name].scale == b[name].scale and a[name].dt == b[name].dt and a[name].t0 == b[name].t0


def test_what_save_session_writes_open_session_gives_back(session):
    path, four, one, logic, arrived = session
    s = korvane.open_session(path)
    assert s.saved_by == korvane.__version__
    assert s.state == {"views": ["plot", "spectrum"], "cursors": {"a": 1.5e-6}}
    same(s.shown.record, four)
    assert (s.shown.label, s.shown.sequence, s.shown.arrived) == ("live", 120, arrived)
    assert s.shown.source == str(four_origin(four))
    assert [p.label for p in s.pinned] == ["register 0x3c = 0x81: ringing", ""]
    assert [p.sequence for p in s.pinned] == [37, 0]
    assert s.pinned[0].arrived is None
    same(s.pinned[0].record, one)
    np.testing.assert_array_equal(s.pinned[1].record.logic_levels("SDA"), logic.logic_levels("SDA"))
    assert [(r.name, r.path) for r in s.references] == [("golden.lsf", "/moved/golden.lsf")]
    same(s.references[0].record, one)
    np.testing.assert_array_equal(s.pinned[0]["CH1"].values(), one["CH1"].values())


def four_origin(record):
    return re.search(r"from (.*)>$", repr(record)).group(1)


def test_every_loader_reads_the_record_on_show(session, tmp_path):
    path, four, *_ = session
    same(korvane.load(path), four)
    same(korvane.load(f"{path}:1"), korvane.open_session(path).pinned[0].record)  # FILE.korvane:N
    shown = cli("measure", path, "--json").stdout
    assert shown == cli("measure", four_origin(four), "--json").stdout
    empty = tmp_path / "empty.korvane"
    korvane.save_session(empty)
    with pytest.raises(korvane.RejectedFileError, match="the session has no record on show"):
        korvane.load(empty)
    s = korvane.open_session(empty)
    assert (s.shown, s.pinned, s.references, s.state) == (None, [], [], {})


def test_h5py_reads_the_records_as_the_layout_page_says(session):
    path, four, one, logic, _ = session
    code = re.search(r"## Reading it with h5py\n\n```python\n(.*?)```", DOC.read_text(), re.S).group(1)
    scope = {}
    exec(code.replace('"bench.korvane"', repr(str(path))), scope)
    assert list(scope["shown"]) == list(four.channels)
    for name, (t, values) in scope["shown"].items():
        np.testing.assert_allclose(values, four[name].values(np.float64), rtol=1e-6)
        np.testing.assert_allclose(t, four[name].times(), rtol=1e-12)
    with h5py.File(path, "r") as f:
        assert f.attrs["format"] == "korvane-session" and f.attrs["layout_version"] == 1
        assert sorted(f["pinned"]) == ["0001", "0002"]
        g = f["pinned/0001"]
        np.testing.assert_array_equal(g["CH1"][:], one["CH1"].codes)
        assert g.attrs["label"] == "register 0x3c = 0x81: ringing"
        assert f["shown"].attrs["arrived"] == "2027-01-03T14:08:44.123Z"
        packed = f["pinned/0002/logic"][...]
        bits = dict(zip(f["pinned/0002"].attrs["logic"], f["pinned/0002/logic"].attrs["bits"]))
        sda = (packed[:, bits["SDA"] // 8] >> (bits["SDA"] % 8)) & 1
        np.testing.assert_array_equal(sda, logic.logic_levels("SDA"))


def test_sessions_of_a_newer_layout_or_none_at_all_are_refused(session, tmp_path):
    path, *_ = session
    newer = tmp_path / "newer.korvane"
    newer.write_bytes(path.read_bytes())
    with h5py.File(newer, "r+") as f:
        f.attrs["layout_version"] = np.int32(2)
        f.attrs["korvane_version"] = "9.1.0"
    with pytest.raises(korvane.RejectedFileError,
                       match=f"saved by Korvane 9.1.0 in session layout 2, which Korvane {korvane.__version__} cannot read"):
        korvane.open_session(newer)
    record = tmp_path / "record.korvane"
    korvane.load(path).save(tmp_path / "record.h5")
    record.write_bytes((tmp_path / "record.h5").read_bytes())
    with pytest.raises(korvane.RejectedFileError, match=r'not a Korvane session \(format is "korvane-waveform"\)'):
        korvane.open_session(record)
    with pytest.raises(korvane.Error, match="file not found"):
        korvane.open_session(tmp_path / "missing.korvane")
    with pytest.raises(TypeError, match="a pinned record is a korvane.Record or a korvane.SessionRecord"):
        korvane.save_session(tmp_path / "x.korvane", pinned=["CH1"])
    assert not (tmp_path / "x.korvane").exists()


@pytest.mark.parametrize("state, error, message", [
    ("{not json", ValueError, "state is not JSON text"),
    ("[1, 2]", TypeError, "state is a dict .*, not list"),
    ([1, 2], TypeError, "not list"),
    ({"cursors": {"t1": float("nan")}}, ValueError, "Out of range float values are not JSON compliant"),
])
def test_settings_the_window_could_not_read_are_refused_before_writing(session, tmp_path, state, error, message):
    four = session[1]
    target = tmp_path / "bad.korvane"
    with pytest.raises(error, match=message):
        korvane.save_session(target, shown=four, state=state)
    assert not target.exists()


def test_a_session_is_saved_under_a_korvane_name_only(session, tmp_path):
    four = session[1]
    h = korvane.History()
    h.add(four)
    for save in (lambda p: korvane.save_session(p, shown=four), h.save_session):
        with pytest.raises(ValueError, match=r"run\.h5: a session file's name ends in \.korvane"):
            save(tmp_path / "run.h5")
        assert not (tmp_path / "run.h5").exists()


def test_settings_another_program_left_unreadable_still_give_the_records(session, tmp_path):
    path, four, *_ = session
    for i, text in enumerate(["{oops", "[1, 2]"]):
        other = tmp_path / f"other{i}.korvane"
        other.write_bytes(path.read_bytes())
        with h5py.File(other, "r+") as f:
            f.attrs["state"] = text
        with pytest.warns(UserWarning, match="the session's window settings are unreadable"):
            s = korvane.open_session(other)
        assert s.state == {}
        same(s.shown.record, four)


def test_a_session_the_machine_cannot_hold_is_refused_before_any_record_is_read(tmp_path):
    """Each of its records would fit; all of them together do not."""
    path = tmp_path / "big.korvane"
    n = 30_000_000
    script = f"""
import resource, numpy as np, korvane
korvane.load({str(tmp_path / 'one.h5')!r})  # everything a read maps, mapped before the limit
def vm():
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm() + 110_000_000, resource.RLIM_INFINITY))
try:
    korvane.open_session({str(path)!r})
except korvane.RejectedFileError as e:
    print("rejected", e)
except korvane.Error as e:
    print("refused", e)
"""
    # A record of n codes: a small file of the layout with its dataset made longer.
    small = korvane.load(Path(__file__).resolve().parents[1] / "fuzz/corpus/hdf5/3.0A-Fast-CH1.h5")
    small.save(tmp_path / "one.h5")
    with h5py.File(tmp_path / "one.h5", "r+") as f:
        attrs = dict(f["CH1"].attrs)
        del f["CH1"]
        ds = f.create_dataset("CH1", data=np.zeros(n, "<i2"), chunks=(1 << 20,))
        for k, v in attrs.items():
            ds.attrs[k] = v
    one = korvane.load(tmp_path / "one.h5")
    korvane.save_session(path, pinned=[one, one])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # korvane.Error, not RejectedFileError: the file is sound, the machine is short.
    assert done.stdout.startswith(f"refused Not enough memory for opening {path}: it needs 120 MB"), done.stdout
