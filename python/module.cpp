// The `korvane` Python module: the driver, the waveform files and the analysis
// of Korvane for scripts. Records are the driver's own, handed over whole: the
// arrays a script sees are read-only views on them, kept alive by the record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <QImage>

#include <array>
#include <chrono>
#include <thread>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "analysis/measure.h"
#include "analysis/spectrum.h"
#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/front_end.h"
#include "driver/job.h"
#include "driver/record_files.h"
#include "driver/recorder.h"
#include "driver/resources.h"
#include "files/hdf5file.h"
#include "korvane_version.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace {

using Range = std::optional<std::pair<double, double>>;

// ---- Records and their channels ------------------------------------------

py::array codesOf(const PyWaveform& w) {    const Samples& s = w.samples();
    const auto n = static_cast<py::ssize_t>(s.size());
    if (s.isWide()) return viewOf<std::int32_t>(s.wide().data(), {n}, {4}, w.record);
    return viewOf<std::int16_t>(s.narrow().data(), {n}, {2}, w.record);
}

// start/stop as Python slices take them (negative from the end, clipped).
std::pair<std::size_t, std::size_t> span(std::size_t n, py::ssize_t start, std::optional<py::ssize_t> stop) {
    const auto len = static_cast<py::ssize_t>(n);
    auto clip = [&](py::ssize_t i) { return std::max<py::ssize_t>(0, std::min(len, i < 0 ? i + len : i)); };
    const py::ssize_t a = clip(start), b = clip(stop.value_or(len));
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(std::max(a, b))};
}

template <class T>
py::array valuesAs(const PyWaveform& w, std::size_t first, std::size_t last) {
    py::array_t<T> out(static_cast<py::ssize_t>(last - first));
    T* dst = out.mutable_data();
    const T scale = static_cast<T>(w.record->step(w.slot));
    const Samples& s = w.samples();
    py::gil_scoped_release release;
    if (s.isWide()) {
        const std::int32_t* src = s.wide().data();
        for (std::size_t i = first; i < last; ++i) dst[i - first] = static_cast<T>(src[i]) * scale;
    } else {
        const std::int16_t* src = s.narrow().data();
        for (std::size_t i = first; i < last; ++i) dst[i - first] = static_cast<T>(src[i]) * scale;
    }
    return std::move(out);
}

py::array values(const PyWaveform& w, py::object dtype, py::ssize_t start, std::optional<py::ssize_t> stop) {
    const auto [first, last] = span(w.size(), start, stop);
    const py::dtype dt = py::dtype::from_args(dtype);
    if (dt.is(py::dtype::of<float>()) || dt.equal(py::dtype::of<float>())) return valuesAs<float>(w, first, last);
    if (dt.equal(py::dtype::of<double>())) return valuesAs<double>(w, first, last);
    throw py::type_error("values() gives float32 or float64");
}

py::array times(const PyWaveform& w, py::ssize_t start, std::optional<py::ssize_t> stop) {
    const auto [first, last] = span(w.size(), start, stop);
    py::array_t<double> out(static_cast<py::ssize_t>(last - first));
    double* dst = out.mutable_data();
    const analysis::TimeBase tb = w.timeBase();
    for (std::size_t i = first; i < last; ++i) dst[i - first] = tb.time(static_cast<double>(i));
    return std::move(out);
}

PyWaveform channel(const PyRecord& r, const py::object& key) {
    const std::size_t count = r.record->channelCount();
    if (py::isinstance<py::int_>(key)) {
        auto i = key.cast<py::ssize_t>();
        if (i < 0) i += static_cast<py::ssize_t>(count);
        if (i < 0 || i >= static_cast<py::ssize_t>(count)) throw py::index_error("no channel at index " + py::str(key).cast<std::string>());
        return {r.record, static_cast<int>(i), r.origin};
    }
    const std::string name = key.cast<std::string>();
    for (std::size_t s = 0; s < count; ++s)
        if (r.record->ch_list[s] == name) return {r.record, static_cast<int>(s), r.origin};
    throw py::key_error(name);
}

py::tuple channelNames(const PyRecord& r) {
    py::tuple t(r.record->channelCount());
    for (std::size_t s = 0; s < r.record->channelCount(); ++s) t[s] = py::str(r.record->ch_list[s]);
    return t;
}

int dataBits(const Record& r) {
    for (std::size_t i = 0; i < iStepPerDiv.size(); ++i)
        if (r.steps_per_vdiv && *r.steps_per_vdiv == iStepPerDiv[i]) return 8 + static_cast<int>(i);
    return 0;
}

PyRecord loadFile(const Path& file) {
    const std::string path = file.string();
    std::shared_ptr<Record> record = capture::newRecord();
    hdf5file::Source source;
    runInterruptible([&] {
        frontend::load(*record, path);
        source = frontend::sourceOfFile(path);
    });
    return {record, source, path};
}

void saveRecord(const PyRecord& r, const Path& path) {
    runInterruptible([&] { frontend::save(*r.record, path.string(), r.source); });
}

// ---- Analysis -------------------------------------------------------------

py::dict measureOf(const PyWaveform& w, const Range& range) {
    analysis::Measurements m;
    runInterruptible([&] { m = analysis::measure(*w.record, w.slot, analysis::samplesFor(*w.record, w.slot, w.origin, range)); });
    py::dict out;
    for (const auto& q : analysis::quantities()) {
        const auto v = analysis::reported(m, q);
        if (!v) out[q.key] = py::none();
        else if (q.unit == analysis::Unit::Count) out[q.key] = py::int_(static_cast<long long>(std::llround(*v)));
        else out[q.key] = py::float_(*v);
    }
    return out;
}

struct PySpectrum {
    std::shared_ptr<const spectrum::Spectrum> s;
    std::string channel;
    spectrum::Window window;
};

PySpectrum spectrumOf(const PyWaveform& w, const std::string& window, std::optional<std::size_t> size, const Range& range) {
    spectrum::Options options;
    const auto win = spectrum::windowByName(window);
    if (!win) throw py::value_error("window is rect, hann, blackman-harris or flattop: " + window);
    options.window = *win;
    if (size) options.size = *size;
    auto s = std::make_shared<spectrum::Spectrum>();
    std::atomic<bool> cancel{false};
    runInterruptible([&] { *s = spectrum::computeFor(*w.record, w.slot, w.origin, range, options, &cancel); }, &cancel);
    return {s, w.name(), *win};
}

// ---- The console ----------------------------------------------------------

// Where the driver's console lines go while the module keeps them quiet.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};
NullBuffer g_nullBuffer;
std::ostream g_nullStream(&g_nullBuffer);

void setConsole(bool on) { console::redirect(on ? nullptr : &g_nullStream, nullptr); }

}  // namespace

void registerRecords(py::module_& m) {
    py::class_<PyWaveform>(m, "Waveform", R"(One channel of a Record.

The attributes are those of the channel's dataset in Korvane's HDF5 files
(docs/hdf5-layout.md): codes, scale, unit, dt, t0, vdiv, vpos, hpos, header.
A Waveform keeps its record alive.)")
        .def_property_readonly("name", &PyWaveform::name, "The channel's name, e.g. \"CH1\".")
        .def_property_readonly("codes", &codesOf,
                               R"(The samples as a read-only numpy array, a view on the record's memory (no copy).

int16 for captures and files whose codes fit, int32 where a load needs it. The
array keeps the record alive; a later capture never writes into it.)")
        .def_property_readonly("scale", [](const PyWaveform& w) { return w.record->step(w.slot); },
                               "The channel's unit per code: vdiv / steps per division.")
        .def_property_readonly("unit", [](const PyWaveform& w) { return w.record->vunit[static_cast<std::size_t>(w.slot)]; },
                               "The vertical unit as the instrument names it (\"V\", \"A\", ...).")
        .def_property_readonly("dt", [](const PyWaveform& w) { return w.record->dt[static_cast<std::size_t>(w.slot)]; },
                               "The sample period in seconds.")
        .def_property_readonly("t0", [](const PyWaveform& w) { return w.timeBase().start; },
                               "The time of sample 0 in seconds: hpos - n * dt / 2.")
        .def_property_readonly("vdiv", [](const PyWaveform& w) { return w.record->vdiv[static_cast<std::size_t>(w.slot)]; },
                               "The vertical scale, unit per division.")
        .def_property_readonly("vpos", [](const PyWaveform& w) { return w.record->vpos[static_cast<std::size_t>(w.slot)]; },
                               "The vertical position, in the channel's unit.")
        .def_property_readonly("hpos", [](const PyWaveform& w) { return w.record->hpos[static_cast<std::size_t>(w.slot)]; },
                               "The horizontal position (the time at the record's centre), seconds.")
        .def_property_readonly("header", [](const PyWaveform& w) {
            const auto& info = w.record->info[static_cast<std::size_t>(w.slot)];
            return py::tuple(py::cast(info));
        }, "The instrument's header entries (\"Vertical Scale,2.000E-01\", ...), in its order.")
        .def("values", &values, py::arg("dtype") = py::dtype::of<float>(), py::arg("start") = 0,
             py::arg("stop") = py::none(),
             R"(The samples start..stop-1 in the channel's unit (codes * scale), a new array.

dtype is float32 (default) or float64; start and stop count as in a slice.)")
        .def("times", &times, py::arg("start") = 0, py::arg("stop") = py::none(),
             "The times of samples start..stop-1 in seconds, t0 + i * dt, as float64.")
        .def("__len__", &PyWaveform::size)
        .def("__repr__", [](const PyWaveform& w) {
            return "<korvane.Waveform " + w.name() + ", " + std::to_string(w.size()) + " samples>";
        });

    py::class_<PyRecord>(m, "Record", R"(A record: up to four channels captured together or loaded from one file.

A read-only mapping of channel names to Waveforms: rec.channels, rec["CH1"], rec[0],
len(rec), iteration over the names. A record never changes once made.)")
        .def_property_readonly("channels", &channelNames, "The channel names in slot order, e.g. (\"CH1\", \"CH3\").")
        .def_property_readonly("model", [](const PyRecord& r) { return r.source.model; },
                               "The instrument's model (\"\" when the file does not name it).")
        .def_property_readonly("resource", [](const PyRecord& r) { return r.source.resource; },
                               "The instrument's resource name (\"\" when unknown).")
        .def_property_readonly("data_bits", [](const PyRecord& r) { return dataBits(*r.record); },
                               "The record's data width, 8 to 15.")
        .def_property_readonly("mode", [](const PyRecord& r) { return r.record->dataMode.value_or("Fast"); },
                               "\"Fast\" (raw codes) or \"Detail\" (codes computed from a Detail CSV file).")
        .def("__getitem__", &channel, py::arg("key"), "The Waveform of a channel, by name or by index.")
        .def("__len__", [](const PyRecord& r) { return r.record->channelCount(); })
        .def("__iter__", [](const PyRecord& r) { return py::iter(channelNames(r)); })
        .def("__contains__", [](const PyRecord& r, const std::string& name) {
            for (std::size_t s = 0; s < r.record->channelCount(); ++s)
                if (r.record->ch_list[s] == name) return true;
            return false;
        })
        .def("keys", &channelNames, "The channel names, as `channels`.")
        .def("save", &saveRecord, py::arg("path"),
             R"(Saves the record as HDF5 (a name ending in .h5) or as a Fast CSV file (any other name).

The file is written beside the target and renamed over it when complete: a save
that fails or is stopped (Ctrl-C) leaves an older file as it was.)")
        .def("__repr__", [](const PyRecord& r) {
            std::string names;
            for (std::size_t s = 0; s < r.record->channelCount(); ++s) names += (s ? ", " : "") + r.record->ch_list[s];
            const std::size_t n = r.record->channelCount() ? r.record->iWave[0].size() : 0;
            return "<korvane.Record " + names + ", " + std::to_string(n) + " samples>";
        });

    m.def("load", &loadFile, py::arg("path"),
          R"(Loads a waveform file into a Record: CSV (Fast or Detail), LSF or HDF5, by extension.

The file is read as the window's Load and korvane-cli read it. Raises
RejectedFileError for a file the readers turn down, korvane.Error when it does not
exist. The GIL is released while it reads; Ctrl-C stops it (KeyboardInterrupt).)");

}

void registerAnalysis(py::module_& m) {
    py::class_<PySpectrum>(m, "Spectrum", "The magnitude spectrum of one channel (see korvane.spectrum).")
        .def_property_readonly("frequency", [](const PySpectrum& p) {
            py::array_t<double> f(static_cast<py::ssize_t>(p.s->values.size()));
            double* d = f.mutable_data();
            for (std::size_t k = 0; k < p.s->values.size(); ++k) d[k] = p.s->frequency(k);
            return f;
        }, "The bins' frequencies in Hz, float64, from 0 to half the sample rate.")
        .def_property_readonly("level", [](const PySpectrum& p) {
            return viewOf<float>(p.s->values.data(), {static_cast<py::ssize_t>(p.s->values.size())}, {4}, p.s);
        }, "The RMS level of each bin in dBV, a read-only float32 array.")
        .def_property_readonly("rbw", [](const PySpectrum& p) { return p.s->rbw; },
                               "The resolution bandwidth in Hz: the sample rate over the segment length, the spacing "
                               "of the tones a segment tells apart (korvane-cli's \"RBW\" line).")
        .def_property_readonly("bin_width", [](const PySpectrum& p) { return p.s->binWidth; },
                               "Hz per bin: the sample rate over the FFT size (zero padding makes it finer than rbw).")
        .def_property_readonly("peak", [](const PySpectrum& p) -> py::object {
            const auto peak = spectrum::findPeak(*p.s);
            if (!peak.resolved) return py::none();
            return py::make_tuple(peak.frequency, peak.level);
        }, "(frequency in Hz, level in dBV) of the highest peak above the window's DC lobe, read between bins "
           "from the window's main-lobe shape, as korvane-cli prints it; None when the range is too short to "
           "resolve its lowest component.")
        .def_property_readonly("size", [](const PySpectrum& p) { return p.s->fftSize; }, "The FFT size.")
        .def_property_readonly("segments", [](const PySpectrum& p) { return p.s->segments; },
                               "How many segments were averaged (1 without Welch).")
        .def_property_readonly("window", [](const PySpectrum& p) { return spectrum::windowName(p.window); },
                               "The window's name.")
        .def_property_readonly("channel", [](const PySpectrum& p) { return p.channel; }, "The channel's name.")
        .def("save", [](const PySpectrum& p, const Path& path) {
            runInterruptible([&] { spectrum::writeCsv(*p.s, p.channel, path.string()); });
        }, py::arg("path"), "Writes the CSV file `korvane-cli spectrum` writes (\"Frequency (Hz),CH1 (dBV)\").")
        .def("__str__", [](const PySpectrum& p) { return spectrum::peakLine(*p.s, p.channel); },
             "The peak line korvane-cli spectrum prints: \"CH1 peak: 1000 Hz, 3.01 dBV\".")
        .def("__repr__", [](const PySpectrum& p) { return "<korvane.Spectrum " + spectrum::peakLine(*p.s, p.channel) + ">"; });

    m.def("measure", &measureOf, py::arg("waveform"), py::arg("range") = py::none(),
          R"(The measurements of one channel, as a dict with the keys of `korvane-cli measure --json`.

Keys: max, min, pp, mean, rms, ac_rms (the channel's unit), frequency (Hz), period,
width, rise, fall (s), duty (0 to 1) and edges (int); None where a figure cannot be
measured. range=(t0, t1) in seconds limits it to the samples in those times
(korvane.Error when none is). Works on every sample, off the GIL.)");

    m.def("spectrum", &spectrumOf, py::arg("waveform"), py::arg("window") = "hann", py::arg("size") = py::none(),
          py::arg("range") = py::none(),
          R"(The magnitude spectrum of one channel, as `korvane-cli spectrum` computes it.

window: "rect", "hann" (default), "blackman-harris" or "flattop". size: the FFT
size, 16 to 16777216 (default 1048576); a longer record or range is averaged over
half-overlapping segments (Welch), a shorter one zero-padded to a power of two.
range=(t0, t1) in seconds. Levels are RMS in dBV corrected for the window. Returns a
Spectrum (.frequency, .level, .rbw, .peak). Off the GIL; Ctrl-C cancels it.)");

}

void registerFolders(py::module_& m) {
    // For open_folder (korvane/__init__.py): a recorded folder's files and each one's layout.
    m.def("_recorded_files", [](const Path& folder) { return recording::recordedFiles(folder.string()); }, py::arg("folder"));
    m.def("_stamp", [](const std::string& name) -> py::object {
        const auto stamp = recording::stampOf(name);
        if (!stamp) return py::none();
        const double seconds = std::chrono::duration<double>(stamp->captured.time_since_epoch()).count();
        return py::make_tuple(stamp->sequence, seconds);
    }, py::arg("name"));
    m.def("_layout", [](const Path& file) {
        const std::string path = file.string();
        // HDF5 files are described from their attributes; other files are read.
        std::shared_ptr<Record> record = capture::newRecord();
        runInterruptible([&] {
            if (hdf5file::isHdf5Name(path)) {
                try {
                    hdf5file::readLayout(path, *record);
                } catch (const std::exception& e) {
                    throw frontend::Failure(e.what(), frontend::Failure::Kind::RejectedFile);
                }
            } else {
                frontend::load(*record, path);
            }
        });
        py::list channels;
        for (std::size_t s = 0; s < record->channelCount(); ++s) {
            const int slot = static_cast<int>(s);
            const auto tb = analysis::timeBase(*record, slot);
            channels.append(py::make_tuple(record->ch_list[s], record->step(slot), record->vunit[s], tb.dt, tb.start));
        }
        return py::make_tuple(record->points_num.value_or(record->channelCount() ? static_cast<long long>(record->iWave[0].size()) : 0),
                              channels);
    }, py::arg("path"));
}

}  // namespace korvane_py

PYBIND11_MODULE(_korvane, m) {
    using namespace korvane_py;
    m.doc() = "The compiled half of the korvane package; import korvane instead.";
    m.attr("__version__") = KORVANE_VERSION;
    registerErrors(m);
    setConsole(false);
    generate_lut();

    m.def("console", &korvane_py::setConsole, py::arg("on"),
          R"(Shows (True) or hides (False, the default) the driver's console lines.

The lines are those korvane-cli prints on stdout ("VX2204A connected to ...",
"Reading file...", the block's progress). Errors go to stderr either way.)");

    // The classes before the functions that take them, so signatures name them.
    registerRecords(m);
    registerAnalysis(m);
    registerInstrument(m);
    registerFolders(m);
}
