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
#include "python/run.h"

namespace py = pybind11;
using korvane_py::runInterruptible;

namespace {

using Range = std::optional<std::pair<double, double>>;
// Paths come as str or any os.PathLike.
using Path = std::filesystem::path;

// ---- Records and their channels ------------------------------------------

// A record as a script holds it: the driver's record (never changed once
// made) with the instrument it came from and the name its messages use.
struct PyRecord {
    std::shared_ptr<const Record> record;
    hdf5file::Source source;
    std::string origin;  // the file it was loaded from, or the resource it was captured from
};

struct PyWaveform {
    std::shared_ptr<const Record> record;
    int slot = 0;
    std::string origin;

    const std::string& name() const { return record->ch_list[static_cast<std::size_t>(slot)]; }
    const Samples& samples() const { return record->iWave[static_cast<std::size_t>(slot)]; }
    std::size_t size() const { return samples().size(); }
    analysis::TimeBase timeBase() const { return analysis::timeBase(*record, slot); }
};

// A read-only array over memory that `owner` keeps alive.
template <class T>
py::array viewOf(const T* data, std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides,
                 std::shared_ptr<const void> owner) {
    auto* keep = new std::shared_ptr<const void>(std::move(owner));
    py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
    py::array a(py::dtype::of<T>(), std::move(shape), std::move(strides), data, base);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

py::array codesOf(const PyWaveform& w) {
    const Samples& s = w.samples();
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

// ---- The instrument -------------------------------------------------------

std::array<bool, 4> ticked(const std::vector<int>& channels) {
    std::array<bool, 4> t{};
    if (channels.empty()) throw py::value_error("channels names no channel");
    for (int ch : channels) {
        if (ch < 1 || ch > 4) throw py::value_error("channels are 1 to 4: " + std::to_string(ch));
        t[static_cast<std::size_t>(ch - 1)] = true;
    }
    return t;
}

class Instrument {
public:
    Instrument(std::string resource, int baud) : resource_(std::move(resource)) {
        runInterruptible([&] { dso_ = frontend::connect(resource_, baud); });
    }
    ~Instrument() { closeQuietly(); }

    const std::string& resource() const { return resource_; }

    // Waits for the running job of another thread without holding the GIL
    // (that job's own wait needs it to look at Ctrl-C).
    std::unique_lock<std::mutex> lockBusy() {
        py::gil_scoped_release release;
        return std::unique_lock<std::mutex>(busy_);
    }
    Dso& dso() {
        if (!dso_) throw frontend::Failure(resource_ + ": the session is closed");
        return *dso_;
    }

    PyRecord capture(const std::vector<int>& channels) {
        const auto t = ticked(channels);
        std::shared_ptr<const Record> record;
        auto lock = lockBusy();
        Dso& d = dso();
        frontend::checkChannels(d, t, resource_);
        std::vector<std::string> missing;
        std::string held;
        runInterruptible([&] {
            missing = frontend::captureChannels(d, t, resource_);
            held = frontend::channelNames(d.ch_list);
            // Handed over, not copied: the next capture fills arrays of its own.
            record = capture::takeRecord(d);
        });
        // What the other channels gave is returned; the script is told which
        // channel is missing, as korvane-cli says it.
        if (!missing.empty()) {
            const std::string text = resource_ + ": " + frontend::channelNames(missing) + " never became ready; the record holds " + held + " only";
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        }
        return {record, files::sourceOf(d), resource_};
    }

    py::array screen() {
        auto lock = lockBusy();
        Dso& d = dso();
        auto image = std::make_shared<QImage>();
        runInterruptible([&] {
            frontend::captureScreen(d, resource_);
            *image = files::screenImageForFile(d).convertToFormat(QImage::Format_RGB888);
        });
        const auto h = static_cast<py::ssize_t>(image->height()), w = static_cast<py::ssize_t>(image->width());
        return viewOf<std::uint8_t>(image->constBits(), {h, w, 3}, {image->bytesPerLine(), 3, 1}, image);
    }

    std::vector<std::string> recordToFolder(const std::string& folder, int count, const std::string& format,
                                            double interval, const std::vector<int>& channels,
                                            std::optional<std::uint64_t> maxBytes) {
        if (count < 1) throw py::value_error("count must be at least 1");
        if (format != "h5" && format != "csv") throw py::value_error("format is h5 or csv");
        if (!(interval >= 0) || interval > 86400) throw py::value_error("interval takes seconds from 0 to 86400");
        const auto t = ticked(channels);
        auto lock = lockBusy();
        Dso& d = dso();
        frontend::checkFolder(folder);
        frontend::checkChannels(d, t, resource_);
        recording::Options options;
        options.folder = folder;
        options.extension = format;
        options.maxBytes = maxBytes;
        std::mutex savedMutex;
        std::vector<std::string> saved;
        std::atomic<bool> stop{false};
        std::optional<frontend::Failure> failure;
        std::optional<std::string> writeFailure;
        runInterruptible(
            [&] {
                recording::Recorder recorder(options, recording::saverFor(format, d.model, resource_),
                                             [&](const recording::Event& e) {
                                                 if (e.kind != recording::Event::Saved) return;
                                                 std::lock_guard<std::mutex> l(savedMutex);
                                                 saved.push_back(e.path);
                                             });
                failure = frontend::recordSeries(d, t, resource_, recorder, count, interval, [&] { return stop.load(); });
                writeFailure = recorder.failure();
            },
            &stop);
        if (writeFailure) throw frontend::Failure(*writeFailure);
        if (failure) throw *failure;
        return saved;
    }

    void close() {
        auto lock = lockBusy();
        closeQuietly();
    }

private:
    void closeQuietly() {
        if (dso_ && dso_->hasSession()) {
            try {
                dso_->closeIO();
            } catch (const std::exception&) {
                // Closing a broken session: it is released either way.
            }
        }
        dso_.reset();
    }

    std::string resource_;
    std::unique_ptr<Dso> dso_;
    std::mutex busy_;  // one job at a time on a session
};

// Iterates captures `interval` seconds apart.
struct Series {
    std::shared_ptr<Instrument> instrument;
    std::vector<int> channels;
    std::optional<long> count;
    double interval = 0;
    long taken = 0;

    PyRecord next() {
        if (count && taken >= *count) throw py::stop_iteration();
        if (taken > 0 && interval > 0) {
            // A pause that Ctrl-C ends at once.
            runInterruptible([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(interval);
                while (!job::stopRequested() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        }
        ++taken;
        return instrument->capture(channels);
    }
};

// ---- The console ----------------------------------------------------------

// Where the driver's console lines go while the module keeps them quiet.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};
NullBuffer g_nullBuffer;
std::ostream g_nullStream(&g_nullBuffer);

void setConsole(bool on) { console::redirect(on ? nullptr : &g_nullStream, nullptr); }

}  // namespace

PYBIND11_MODULE(_korvane, m) {
    m.doc() = "The compiled half of the korvane package; import korvane instead.";
    m.attr("__version__") = KORVANE_VERSION;
    korvane_py::registerErrors(m);
    setConsole(false);
    generate_lut();

    m.def("console", &setConsole, py::arg("on"),
          R"(Shows (True) or hides (False, the default) the driver's console lines.

The lines are those korvane-cli prints on stdout ("VX2204A connected to ...",
"Reading file...", the block's progress). Errors go to stderr either way.)");

    m.def("list_resources", [] {
        std::vector<std::string> names;
        runInterruptible([&] { names = frontend::listResources(); });
        return names;
    }, R"(The resources korvane-cli list prints, as a list of str.

Supported instruments the session layer finds (USB, serial ports, GPIB with a
system VISA library), then the entries of port.config in the working folder as
"TCPIP0::<address>::<port>::SOCKET" names. A listing failure is told on stderr.)");

    m.def("load", &loadFile, py::arg("path"),
          R"(Loads a waveform file into a Record: CSV (Fast or Detail), LSF or HDF5, by extension.

The file is read as the window's Load and korvane-cli read it. Raises
RejectedFileError for a file the readers turn down, korvane.Error when it does not
exist. The GIL is released while it reads; Ctrl-C stops it (KeyboardInterrupt).)");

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
        .def_property_readonly("peak", [](const PySpectrum& p) {
            const auto peak = spectrum::findPeak(*p.s);
            return py::make_tuple(peak.frequency, peak.level);
        }, "(frequency in Hz, level in dBV) of the highest bin above the window's DC lobe.")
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

    py::class_<Series>(m, "CaptureSeries", "Captures one after another; see Instrument.capture_series.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Series::next);

    py::class_<Instrument, std::shared_ptr<Instrument>>(m, "Instrument", R"(An open session to an oscilloscope; see korvane.open.

Use it in a with statement (the session closes at its end) or call close().
One capture at a time: calls from other threads wait for the running one.)")
        .def_property_readonly("idn", [](Instrument& i) { return i.dso().idn; }, "The identification reply (*IDN?).")
        .def_property_readonly("model", [](Instrument& i) { return i.dso().model; }, "The model, as the instrument named it.")
        .def_property_readonly("channel_count", [](Instrument& i) { return i.dso().chnum; }, "2 or 4.")
        .def_property_readonly("resource", &Instrument::resource, "The resource name it was opened with.")
        .def("capture", &Instrument::capture, py::arg("channels") = std::vector<int>{1},
             R"(Captures the raw records of the given channels (1 to 4) into a new Record.

As korvane-cli capture does: channels that are off are switched on, each channel's
acquisition is awaited and its block read. The GIL is released meanwhile. Ctrl-C
stops it as the window's Stop does: the rest of the block is read and dropped, the
session stays usable, and KeyboardInterrupt is raised. Raises TimeoutError or
ConnectionLostError when the instrument fails (after a lost connection the session is closed).)")
        .def("screen", &Instrument::screen,
             "The instrument's screen as a read-only uint8 array of shape (480, 800, 3), RGB, first row at the top.")
        .def("capture_series", [](std::shared_ptr<Instrument> self, std::optional<long> count, double interval,
                                  const std::vector<int>& channels) {
            if (count && *count < 0) throw py::value_error("count must not be negative");
            if (!(interval >= 0)) throw py::value_error("interval must not be negative");
            return Series{std::move(self), channels, count, interval, 0};
        }, py::arg("count") = py::none(), py::arg("interval") = 0.0, py::arg("channels") = std::vector<int>{1},
             R"(An iterator of `count` captures (endless without one), `interval` seconds apart.

Each item is a new Record; a record a script keeps is never overwritten by the next.)")
        .def("close", &Instrument::close, "Closes the session.")
        .def("__enter__", [](std::shared_ptr<Instrument> self) { return self; })
        .def("__exit__", [](Instrument& i, py::args) { i.close(); return false; });

    m.def("open", [](const std::string& resource, int baud) { return std::make_shared<Instrument>(resource, baud); },
          py::arg("resource"), py::arg("baud") = kDefaultBaudRate,
          R"(Opens an instrument as the selection window does and identifies it; returns an Instrument.

resource: a VISA resource name ("TCPIP0::192.168.1.50::3000::SOCKET",
"ASRL/dev/ttyUSB0::INSTR", "USB0::...::INSTR"); baud applies to serial ports only.
Raises korvane.Error (or TimeoutError) with the line korvane-cli prints.)");

    m.def("record_to_folder", [](Instrument& scope, const Path& folder, int count, const std::string& format,
                                 double interval, const std::vector<int>& channels, std::optional<std::uint64_t> maxBytes) {
        return scope.recordToFolder(folder.string(), count, format, interval, channels, maxBytes);
    }, py::arg("scope"), py::arg("folder"), py::arg("count"), py::arg("format") = "h5", py::arg("interval") = 0.0,
          py::arg("channels") = std::vector<int>{1}, py::arg("max_bytes") = py::none(),
          R"(Captures `count` records into an existing folder, one file each, as `korvane-cli capture --count` does.

Files are named DS<sequence>_<UTC time>.h5 (or .csv) and written by a writer thread
behind the captures, each complete or not there. Returns the paths saved. Ctrl-C
ends the series after the record being captured, then raises KeyboardInterrupt; a
write failure raises korvane.Error naming the file.)");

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
