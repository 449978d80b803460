"""Records and Waveforms as numpy, pickle and dask see them; open_folder's layouts and
schedulers; save's refusals; keys of the wrong type."""
import pickle
import sys

import numpy as np
import pytest

import korvane


def same_waveform(a, b):
    assert (a.name, a.unit, a.dt, a.t0, a.header, a.expression) == (b.name, b.unit, b.dt, b.t0, b.header, b.expression)
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    if a.codes is None:
        assert b.codes is None
    else:
        assert a.codes.dtype == b.codes.dtype
        np.testing.assert_array_equal(a.codes, b.codes)


def test_records_and_waveforms_pickle_by_value(sim, demo_files, tmp_path):
    with korvane.open(sim.resource) as scope:
        captured = scope.capture(channels=(1, 3))
    wide = tmp_path / "wide.h5"
    korvane.load(demo_files[0]).save(wide)
    for rec in (captured, korvane.load(demo_files[0]), korvane.load(demo_files[-1]), korvane.load(wide)):
        back = pickle.loads(pickle.dumps(rec, protocol=pickle.HIGHEST_PROTOCOL))
        assert type(back) is korvane.Record and repr(back) == repr(rec)
        assert (back.channels, back.model, back.resource, back.data_bits, back.mode) == \
            (rec.channels, rec.model, rec.resource, rec.data_bits, rec.mode)
        for name in rec.channels:
            same_waveform(back[name], rec[name])
            same_waveform(pickle.loads(pickle.dumps(rec[name])), rec[name])
        # What a pickled record saves is what the original saves.
        rec.save(tmp_path / "a.csv")
        back.save(tmp_path / "b.csv")
        assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()
    m = korvane.math(captured, "CH1-CH3")
    same_waveform(pickle.loads(pickle.dumps(m)), m)


def test_waveform_is_an_array(demo_files):
    rec = korvane.load(demo_files[0])
    w = rec[0]
    assert len(w) == len(w.codes) and np.asarray(w).dtype == np.float32
    np.testing.assert_array_equal(np.asarray(w), w.codes.astype(np.float32) * np.float32(w.scale))
    assert float(np.mean(w)) == pytest.approx(float(w.values().mean()))
    m = korvane.math(rec, "CH1*2")
    view = np.asarray(m)
    assert not view.flags.writeable and np.asarray(m, dtype=np.float64).dtype == np.float64
    assert "korvane.Waveform M1 = CH1*2" in repr(m) and "korvane.Record" in repr(rec)


@pytest.mark.parametrize("key, error", [
    (None, TypeError), (1.0, TypeError), (1.5, TypeError), (True, TypeError), (b"CH1", TypeError),
    (2**64, IndexError), (-2**64, IndexError), (7, IndexError), ("CH9", KeyError),
])
def test_wrong_keys(demo_files, key, error):
    rec = korvane.load(demo_files[0])
    with pytest.raises(error):
        rec[key]
    assert key not in rec


def test_keys_that_index(demo_files):
    rec = korvane.load(demo_files[-1])
    names = rec.channels
    assert [rec[i].name for i in range(len(rec))] == list(names) == [rec[np.int64(i)].name for i in range(len(rec))]
    assert rec[-1].name == names[-1] and names[0] in rec


@pytest.mark.parametrize("name", ["data.hdf5", "data.txt", "data", "data.h5.bak", "data.png"])
def test_save_refuses_extensions_it_does_not_write(sim, tmp_path, name):
    with korvane.open(sim.resource) as scope:
        rec = scope.capture()
    with pytest.raises(ValueError, match=r"\.csv, \.h5, \.sr or \.wav"):
        rec.save(tmp_path / name)
    assert not list(tmp_path.iterdir())
    for ok in ("a.h5", "a.CSV", "a.sr", "a.wav"):
        rec.save(tmp_path / ok)
        assert korvane.load(tmp_path / ok).channels == rec.channels


@pytest.fixture
def folder(sim, tmp_path):
    with korvane.open(sim.resource) as scope:
        saved = korvane.record_to_folder(scope, tmp_path, count=5, channels=(1, 3))
    return tmp_path, [korvane.load(p) for p in saved]


def test_open_folder_of_one_length_is_indexed_by_record_and_time(folder):
    path, loads = folder
    ds = korvane.open_folder(path)
    assert list(ds.data_vars) == ["CH1", "CH3"] and dict(ds.sizes) == {"record": 5, "time": 10000}
    assert ds["CH1"].data.chunks == ((1,) * 5, (10000,)) and ds["CH1"].attrs["unit"] == "V"
    for name in ("CH1", "CH3"):
        np.testing.assert_array_equal(ds[name].values, np.stack([r[name].values() for r in loads]))
    np.testing.assert_allclose(ds["time"].values, loads[0]["CH1"].times(), atol=1e-15)
    assert list(ds["record"].values) == [1, 2, 3, 4, 5]
    assert ds["start"].values[0] == 0 and np.all(np.diff(ds["start"].values) >= 0)
    # Indexing by time, as the flat layout could not.
    part = ds.sel(time=slice(-0.001, 0.001))
    assert part.sizes["time"] == 2001
    np.testing.assert_array_equal(part["CH3"].isel(record=2).values,
                                  loads[2]["CH3"].values()[4000:6001])


def test_open_folder_of_several_lengths_says_its_time_goes_back(start_sim, tmp_path):
    for points in (10000, 20000):
        sim = start_sim("--points", points)
        with korvane.open(sim.resource) as scope:
            korvane.record_to_folder(scope, tmp_path, count=2)
    ds = korvane.open_folder(tmp_path)
    assert dict(ds.sizes) == {"sample": 60000}
    t = ds["time"].values
    # Records a few ms apart, each 10 or 20 ms long, overlap in time.
    assert ds["time"].attrs["monotonic"] is False and np.any(np.diff(t) < 0)
    loads = [korvane.load(tmp_path / f) for f in ds.attrs["files"]]
    np.testing.assert_array_equal(ds["CH1"].values, np.concatenate([r["CH1"].values() for r in loads]))


def test_open_folder_under_processes_and_a_local_cluster(folder):
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("dask.distributed")
    path, loads = folder
    ds = korvane.open_folder(path)
    expected = {name: (np.mean([r[name].values().mean(dtype=np.float64) for r in loads]),
                       max(r[name].values().max() for r in loads)) for name in ("CH1", "CH3")}

    def figures(**kw):
        return {name: (float(ds[name].mean().compute(**kw)), float(ds[name].max().compute(**kw)))
                for name in ("CH1", "CH3")}
    with dask.config.set(scheduler="processes", num_workers=2):
        by_processes = figures()
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        by_cluster = figures()
    for got in (by_processes, by_cluster, figures(scheduler="threads")):
        for name, (mean, top) in expected.items():
            assert got[name][0] == pytest.approx(mean, abs=1e-6) and got[name][1] == top


def test_open_folder_tasks_pickle(folder):
    pytest.importorskip("dask")
    import dask
    path, _ = folder
    ds = korvane.open_folder(path)
    graph = dict(dask.base.collections_to_dsk([ds["CH1"].data]))
    assert pickle.loads(pickle.dumps(graph)).keys() == graph.keys()


def test_public_names_only():
    public = set(korvane.__all__)
    assert set(dir(korvane)) == public | {"__version__"}
    for name in public:
        item = getattr(korvane, name)
        assert getattr(item, "__module__", "korvane") == "korvane", name
    assert "os" not in dir(korvane) and "_korvane" not in dir(korvane)
    assert sys.modules["korvane"].Record.__qualname__ == "Record"


def test_signatures_and_reprs_name_the_package(sim):
    assert "-> korvane.Record" in korvane.load.__doc__
    assert "waveform: object" in korvane.measure.__doc__ or "korvane.Waveform" in korvane.measure.__doc__
    assert "-> korvane.Record" in korvane.Instrument.capture.__doc__
    assert "(anonymous namespace)" not in korvane.Record.__getitem__.__doc__
    assert "-> korvane.Waveform" in korvane.Record.__getitem__.__doc__
    for cls in (korvane.Record, korvane.Waveform, korvane.Instrument, korvane.Spectrum, korvane.Error):
        assert cls.__module__ == "korvane" and "_korvane" not in repr(cls)
    with korvane.open(sim.resource) as scope:
        assert repr(scope) == f"<korvane.Instrument {scope.model} on {sim.resource}>"
    assert repr(scope) == f"<korvane.Instrument {sim.resource}, closed>"


def test_a_record_shows_as_korvane_cli_renders_it(demo_files, tmp_path, capfd):
    from conftest import cli
    path = demo_files[-1]
    cli("render", path, tmp_path / "cli.png")
    capfd.readouterr()
    png = korvane.load(path)._repr_png_()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert png == (tmp_path / "cli.png").read_bytes()
    # Drawing prints nothing into the notebook or the script's output.
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("format", ["sr", "wav"])
def test_open_folder_of_sigrok_sessions_and_wav_files(sim, tmp_path, format):
    with korvane.open(sim.resource) as scope:
        saved = korvane.record_to_folder(scope, tmp_path, count=3, format=format, channels=(1, 2))
    assert all(p.endswith("." + format) for p in saved)
    ds = korvane.open_folder(tmp_path)
    assert list(ds.data_vars) == ["CH1", "CH2"] and ds.sizes["record"] == 3
    loads = [korvane.load(p) for p in saved]
    np.testing.assert_array_equal(ds["CH2"].values, np.stack([r["CH2"].values() for r in loads]))
