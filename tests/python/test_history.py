"""korvane.History: records kept within a budget, oldest unpinned dropped first,
pinned ones kept, labels, and entries that hand back the very record added."""
import datetime

import numpy as np
import pytest

import korvane


@pytest.fixture(scope="module")
def records(demo_files):
    """Three loads of one file of 2000 points: each a record of its own."""
    csv = next(p for p in demo_files if p.suffix == ".csv")
    return [korvane.load(csv) for _ in range(3)]


def test_entries_keep_order_source_and_the_record_itself(records):
    h = korvane.History()
    before = datetime.datetime.now(datetime.timezone.utc)
    added = [h.add(r) for r in records[:2]] + [h.add(records[2], source="bench scope")]
    assert [e.sequence for e in h.entries] == [1, 2, 3] == [e.sequence for e in added]
    first = h[1]
    assert first.source.endswith(".csv") and h[3].source == "bench scope"
    assert before - datetime.timedelta(seconds=1) <= first.arrived <= datetime.datetime.now(datetime.timezone.utc)
    assert first.arrived.tzinfo is not None
    # No copy: the entry's samples are the record's own memory.
    assert np.shares_memory(first.record["CH1"].codes, records[0]["CH1"].codes)
    assert first.record.channels == records[0].channels
    assert not first.pinned and first.label == ""
    assert len(h) == 3 and 2 in h and 4 not in h
    assert h.bytes > 3 * 2000 * 2 and h.budget > h.bytes


def test_the_budget_drops_the_oldest_unpinned_and_keeps_pinned_ones(records):
    one = korvane.History()
    one.add(records[0])
    size = one.bytes  # what one of these records holds
    h = korvane.History(budget=2 * size)
    for r in records:
        h.add(r)
    assert [e.sequence for e in h.entries] == [2, 3]
    h.pin(2, label="register 0x1f = 3")
    h.add(records[0])
    assert [e.sequence for e in h.entries] == [2, 4]
    assert h[2].pinned and h[2].label == "register 0x1f = 3"
    # The newest stays whatever it costs; the pinned one never rolls off.
    h.budget = 0
    assert [e.sequence for e in h.entries] == [2, 4] and h.budget == 0
    h.unpin(2)
    assert [e.sequence for e in h.entries] == [4]
    assert h.bytes == size


def test_labels_and_sequences_not_held(records):
    h = korvane.History()
    h.add(records[0])
    h.set_label(1, "after the reset")
    assert h[1].label == "after the reset" and not h[1].pinned
    h.pin(1)
    assert h[1].pinned and h[1].label == "after the reset"
    for call in (lambda: h[7], lambda: h.pin(7), lambda: h.unpin(7), lambda: h.set_label(7, "x")):
        with pytest.raises(KeyError, match="no record 7 in the history"):
            call()


def test_save_session_holds_the_newest_on_show_and_the_pinned_ones(records, tmp_path):
    h = korvane.History()
    for r in records:
        h.add(r, source="bench scope")
    h.pin(1, label="before the reset")
    h.pin(2)
    path = tmp_path / "run.korvane"
    h.save_session(path)
    s = korvane.open_session(path)
    assert s.shown.sequence == 3 and s.shown.label == ""
    assert [(p.sequence, p.label) for p in s.pinned] == [(1, "before the reset"), (2, "")]
    assert s.pinned[0].arrived == h[1].arrived.replace(microsecond=h[1].arrived.microsecond // 1000 * 1000)
    assert s.pinned[0].source == "bench scope"
    assert np.array_equal(s.shown.record["CH1"].codes, records[2]["CH1"].codes)
    # The record on show is what every reader of the file gets.
    assert np.array_equal(korvane.load(path)["CH1"].codes, records[2]["CH1"].codes)
    with pytest.raises(korvane.Error):
        h.save_session(tmp_path / "missing" / "run.korvane")


def found_in(stdout):
    line = next(l for l in stdout.splitlines() if l.startswith("found in record"))
    return int(line.split()[3])


def test_capture_until_writes_a_session_with_the_event_and_the_records_before_it(start_sim, tmp_path):
    from conftest import cli
    sim = start_sim("--glitch", "1=0.2:20us", "--seed", "2")  # found in record 4
    path = tmp_path / "hunt.korvane"
    p = cli("capture", sim.resource, "--until", "glitch=<50us", "--level", "0", "--session", path, "--keep", "2",
            check=False)
    assert p.returncode == 0, p.stderr
    found = found_in(p.stdout)
    assert found > 3
    before = 2
    assert f"Saved session to {path} ({before + 1} pinned)." in p.stdout
    s = korvane.open_session(path)
    assert s.shown.sequence == found and s.shown.label == f"glitch=<50us on CH1: 1 hit in record {found}"
    assert [(r.sequence, r.label) for r in s.pinned] == [
        (found - k, f"{k} before glitch=<50us on CH1") for k in range(before, 0, -1)] + [(found, s.shown.label)]
    assert s.shown.source.startswith("VX2204A at ") and s.shown.record.model == "VX2204A"
    # The record on show is the one that holds the event; those before it do not.
    assert len(korvane.search(s.shown.record["CH1"], "glitch", "<50us", level=0)) == 1
    for r in s.pinned[:-1]:
        assert len(korvane.search(r.record["CH1"], "glitch", "<50us", level=0)) == 0


def test_capture_count_keeps_the_last_records_within_the_budget(start_sim, tmp_path):
    from conftest import cli
    sim = start_sim("--points", "200000")  # 400 kB a record
    for budget, pinned in ((None, [3, 4]), (1, [4])):
        path = tmp_path / f"run{budget}.korvane"
        extra = ["--budget", budget] if budget else []
        p = cli("capture", sim.resource, "--count", "5", "--session", path, "--keep", "2", *extra, check=False)
        assert p.returncode == 0, p.stderr
        s = korvane.open_session(path)
        assert s.shown.sequence == 5 and s.shown.label == ""
        assert [(r.sequence, r.label) for r in s.pinned] == [(n, f"record {n}") for n in pinned]


@pytest.mark.parametrize("args, error", [
    (["--count", "2", "--keep", "1"], "--keep goes with --session"),
    (["--session", "x.korvane"], "--session goes with --count or --until"),
    (["--count", "2", "--session", "x.h5"], "--session"),
    (["--count", "2"], "capture --count needs --out DIR or --session FILE"),
    (["--count", "2", "--session", "x.korvane", "--keep", "-1"], "--keep must be at least 0"),
])
def test_session_options_are_checked_before_connecting(args, error):
    from conftest import cli
    p = cli("capture", "TCPIP0::127.0.0.1::9::SOCKET", *args, check=False)
    assert p.returncode == 2 and error in p.stderr, p.stderr


@pytest.mark.parametrize("run", [["--count", "2"], ["--until", "glitch=<20ns"]])
def test_a_session_folder_that_is_missing_is_said_before_connecting(run, tmp_path):
    from conftest import cli
    target = tmp_path / "missing" / "hunt.korvane"
    p = cli("capture", "TCPIP0::127.0.0.1::9::SOCKET", *run, "--session", target, check=False)
    assert p.returncode == 1 and p.stderr.strip() == f"korvane-cli: {tmp_path / 'missing'}: no such folder", p.stderr


@pytest.mark.parametrize("run, stopped", [
    (["--until", "glitch=<1ns", "--level", "0"], "stopped by an interrupt (Ctrl-C); nothing found in"),
    (["--count", "1000000"], "stopped: "),
])
def test_ctrl_c_writes_the_session_of_what_the_run_kept(start_sim, tmp_path, run, stopped):
    """An hour's hunt stopped by Ctrl-C keeps its last records: the session is written all the same."""
    import signal
    import subprocess
    import time
    from conftest import CLI
    sim = start_sim()
    path = tmp_path / "hunt.korvane"
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        p = subprocess.Popen([str(CLI), "capture", sim.resource, *run, "--session", str(path), "--keep", "2"],
                             stdout=out, stderr=err)
        time.sleep(1.5)  # several records kept
        p.send_signal(signal.SIGINT)
        p.wait(timeout=60)
    out, err = (tmp_path / "out").read_text(), (tmp_path / "err").read_text()
    assert p.returncode == 1 and stopped in err, err
    assert f"Saved session to {path} (2 pinned)." in out
    s = korvane.open_session(path)
    assert s.shown.label == "" and s.shown.sequence > 2
    assert [(r.sequence, r.label) for r in s.pinned] == [
        (s.shown.sequence - k, f"record {s.shown.sequence - k}") for k in (2, 1)]
