"""The instrument as a script talks to it: pass-through commands, time-outs, lost
connections and Ctrl-C, against korvane-sim (and korvane-cli's lines)."""
import math
import os
import signal
import threading
import time

import numpy as np
import pytest

import korvane
from conftest import cli_failure

SLOW = ("--points", "4000000", "--rate", "4000000")  # an 8 MB block that takes 2 s


def test_pass_through_goes_through_the_drivers_session(start_sim):
    sim = start_sim("--log")
    with korvane.open(sim.resource) as scope:
        scope.write(":TIM:SCAL 1e-3")
        scope.write(":TRIG:MODE AUTO\n")  # its own line feed: no second one
        assert scope.query("*IDN?") == scope.idn
        assert scope.query(":CHAN1:DISP?") == "ON"
        screen = scope.query_block(":DISP:OUTP?")
        assert isinstance(screen, bytes) and len(screen) % 4 == 0
        as_array = scope.query_block(":DISP:OUTP?", dtype=np.uint8)
        assert not as_array.flags.writeable and as_array.tobytes() == screen
        # A waveform header before the block is dropped, as a capture drops it.
        block = scope.query_block(":ACQ1:MEM?", dtype=">i2")
        with pytest.raises(ValueError, match="whole number"):
            scope.query_block(":DISP:OUTP?", dtype="V3")
        rec = scope.capture()  # the session is still in step
    np.testing.assert_array_equal(block.astype(np.int16), rec["CH1"].codes)
    log = sim.log()
    assert log[:6] == ["*IDN?", ":TIM:SCAL 1e-3", ":TRIG:MODE AUTO", "*IDN?", ":CHAN1:DISP?", ":DISP:OUTP?"]
    assert log.count(":ACQ1:MEM?") == 2 and "" not in log


def test_timeout_is_set_at_open_and_on_the_instrument(sim):
    with korvane.open(sim.resource, timeout=0.3) as scope:
        assert scope.timeout == 0.3
        t0 = time.monotonic()
        with pytest.raises(korvane.TimeoutError) as e:
            scope.query(":NOT:ANSWERED?")
        assert 0.25 < time.monotonic() - t0 < 2
        assert isinstance(e.value, TimeoutError) and "stays open" in str(e.value)
        scope.timeout = 2.5
        assert scope.timeout == 2.5
        for bad in (0, -1, math.nan, math.inf, 1e9):
            with pytest.raises(ValueError):
                scope.timeout = bad
        assert scope.query("*IDN?") == scope.idn
    for bad in (0, -0.5):
        with pytest.raises(ValueError):
            korvane.open(sim.resource, timeout=bad)


def test_a_silent_instrument_times_out_at_open(start_sim):
    sim = start_sim("--no-idn")
    message = cli_failure("capture", sim.resource)
    with pytest.raises(korvane.TimeoutError) as e:
        korvane.open(sim.resource, timeout=0.3)
    assert isinstance(e.value, TimeoutError)
    assert str(e.value) == message.replace("5000 ms", "300 ms")


@pytest.mark.parametrize("fault, error, kept", [
    ("--close-after", korvane.ConnectionLostError, False),
    ("--stall-after", korvane.TimeoutError, True),
])
def test_a_failing_instrument_raises_its_type(start_sim, fault, error, kept):
    sim = start_sim(fault, "1000")
    message = cli_failure("capture", sim.resource)
    with korvane.open(sim.resource) as scope:
        scope.timeout = 0.5 if kept else 5
        with pytest.raises(error) as e:
            scope.capture()
        if kept:
            # The session was cleared and stays open: it answers, and the next
            # capture fails as the first did instead of saying it is offline.
            assert str(e.value) == message.replace("5000 ms", "500 ms") + "; the session was cleared and stays open"
            assert scope.query("*IDN?") == scope.idn
            with pytest.raises(korvane.TimeoutError):
                scope.capture()
        else:
            assert str(e.value) == message
            with pytest.raises(korvane.ConnectionLostError, match="offline"):
                scope.capture()


def interrupt_after(seconds):
    """Sends SIGINT to this process after `seconds`; returns when it was sent, as a list to be filled."""
    sent = []

    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(seconds, fire)
    timer.start()
    return timer, sent


@pytest.mark.parametrize("call", [
    lambda scope: scope.capture(),
    lambda scope: scope.query_block(":ACQ1:MEM?", dtype=">i2"),
])
def test_ctrl_c_raises_at_once_and_the_next_capture_works(start_sim, call):
    sim = start_sim(*SLOW)
    with korvane.open(sim.resource) as scope:
        timer, sent = interrupt_after(0.4)
        with pytest.raises(KeyboardInterrupt):
            call(scope)
        raised = time.monotonic()
        timer.join()
        assert raised - sent[0] < 0.2
        # The rest of the block is drained behind; the next call waits for it.
        assert len(scope.capture()["CH1"]) == 4000000
        assert scope.query("*IDN?") == scope.idn


def test_record_to_folder_interrupted_keeps_its_record(start_sim, tmp_path):
    sim = start_sim(*SLOW)
    with korvane.open(sim.resource) as scope:
        timer, _ = interrupt_after(0.5)
        with pytest.raises(KeyboardInterrupt):
            korvane.record_to_folder(scope, tmp_path, count=3)
        timer.join()
        files = sorted(tmp_path.iterdir())
        assert len(files) == 1 and files[0].suffix == ".h5"
        assert len(korvane.load(files[0])["CH1"]) == 4000000
        # A second Ctrl-C stops the record being captured at once.
        first, _ = interrupt_after(0.3)
        second, sent = interrupt_after(0.6)
        with pytest.raises(KeyboardInterrupt):
            korvane.record_to_folder(scope, tmp_path, count=3)
        raised = time.monotonic()
        first.join(), second.join()
        assert raised - sent[0] < 0.2 and len(list(tmp_path.iterdir())) == 1
        assert len(scope.capture()["CH1"]) == 4000000
