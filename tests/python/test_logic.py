"""Logic channels and channel names from Python, on captures made by other people's
instruments (tests/captures): the packed samples as a read-only view, each channel's
levels, channels by their own name, decoding a logic channel as korvane-cli does, and
pickles that keep them."""
import json
import pickle
from pathlib import Path

import numpy as np
import pytest

import korvane
from conftest import cli

CAPTURES = Path(__file__).resolve().parents[1] / "captures"
MIXED = CAPTURES / "sainsmart_dds120_powerup_scl_analog.sr"


def test_logic_channels_are_a_read_only_view_and_levels_by_name():
    rec = korvane.load(MIXED)
    assert rec.channels == ("SCL analog",)
    assert rec.logic_channels == ("SCL", "SDA", "D2", "D3", "D4", "D5", "D6", "D7")
    assert rec.logic_bits == tuple(range(8))
    assert rec.logic.shape == (len(rec["SCL analog"]), 1) and rec.logic.dtype == np.uint8
    assert not rec.logic.flags.writeable
    with pytest.raises(ValueError):
        rec.logic[0, 0] = 1
    sda = rec.logic_levels("SDA")
    np.testing.assert_array_equal(sda, (rec.logic[:, 0] >> 1) & 1)
    assert 0 < sda.sum() < len(sda)
    assert korvane.load(CAPTURES / "RTC.sr").logic is None


@pytest.mark.parametrize("key, error, match", [
    ("scl analog", None, None),
    ("SDA", KeyError, "SDA is a logic channel"),
    ("SCK", KeyError, "no channel SCK; the record holds SCL analog, SCL, SDA, D2"),
    ("1", KeyError, "no channel 1"),
])
def test_channels_by_their_own_names(key, error, match):
    rec = korvane.load(MIXED)
    if error is None:
        assert rec[key].name == "SCL analog"
        return
    with pytest.raises(error, match=match):
        rec[key]


def test_a_logic_channel_decodes_as_the_cli_decodes_it():
    rec = korvane.load(CAPTURES / "hantek_6022be_powerup.sr")
    got = korvane.decode(rec, "i2c", scl="SCL", sda="SDA")
    expected = [json.loads(line) for line in
                cli("decode", CAPTURES / "hantek_6022be_powerup.sr", "--protocol", "i2c", "--channel", "scl=SCL,sda=SDA",
                    "--json").stdout.splitlines()]
    assert len(got) == len(expected) > 100
    assert [(a["class"], a["text"]) for a in got] == [(e["class"], e["text"]) for e in expected]


def test_pickles_and_saves_keep_the_logic_channels(tmp_path):
    rec = korvane.load(MIXED)
    back = pickle.loads(pickle.dumps(rec, protocol=pickle.HIGHEST_PROTOCOL))
    assert back.logic_channels == rec.logic_channels and back.logic_bits == rec.logic_bits
    np.testing.assert_array_equal(back.logic, rec.logic)
    for name in ("again.sr", "again.h5"):
        rec.save(tmp_path / name)
        again = korvane.load(tmp_path / name)
        assert again.logic_channels == rec.logic_channels
        np.testing.assert_array_equal(again.logic, rec.logic)


@pytest.mark.parametrize("name, range_", [
    ("sainsmart_dds120_powerup_scl_analog.sr", None),
    ("hantek_6022be_powerup.sr", (0.01, 0.05)),
    ("RTC.sr", None),
])
def test_a_record_measures_every_channel_as_the_cli_does(name, range_):
    path = CAPTURES / name
    args = ["--range", "%r:%r" % range_] if range_ else []
    expected = json.loads(cli("measure", path, "--json", *args).stdout)
    got = korvane.measure(korvane.load(path), range_)
    assert list(got) == list(expected)
    for channel, figures in expected.items():
        assert got[channel] == pytest.approx(figures, rel=1e-5), channel
    with pytest.raises(korvane.Error, match="SCL has no samples between 5 s and 6 s"):
        korvane.measure(korvane.load(CAPTURES / "hantek_6022be_powerup.sr"), (5, 6))
