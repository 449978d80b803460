// What the parts of the `korvane` module share: a record and a channel as a
// script holds them, read-only numpy views on memory a record keeps alive, and
// one registration function per area (module.cpp calls them in order: the
// classes before the functions that take them, so signatures name them).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/channel_values.h"
#include "analysis/measure.h"
#include "files/hdf5file.h"
#include "record/record.h"
#include "record/value_channel.h"

namespace korvane_py {

namespace py = pybind11;
// Paths come as str or any os.PathLike.
using Path = std::filesystem::path;

// A record as a script holds it: the driver's record (never changed once
// made) with the instrument it came from and the name its messages use.
struct PyRecord {
    std::shared_ptr<const Record> record;
    hdf5file::Source source;
    std::string origin;  // the file it was loaded from, or the resource it was captured from
};

// One channel: a slot of a record, or a computed channel (a math expression,
// an array a script handed in) held as values in its unit, without codes.
struct PyWaveform {
    std::shared_ptr<const Record> record;  // null for a computed channel
    int slot = 0;
    std::string origin;
    std::shared_ptr<const ValueChannel> computed;

    static PyWaveform of(std::shared_ptr<const ValueChannel> values, std::string origin) {
        PyWaveform w;
        w.computed = std::move(values);
        w.origin = std::move(origin);
        return w;
    }
    std::size_t index() const { return static_cast<std::size_t>(slot); }
    const std::string& name() const { return computed ? computed->name : record->ch_list[index()]; }
    const Samples& samples() const { return record->iWave[index()]; }
    std::size_t size() const { return computed ? computed->size() : samples().size(); }
    const std::string& unit() const { return computed ? computed->unit : record->vunit[index()]; }
    double dt() const { return computed ? computed->dt : record->dt[index()]; }
    double t0() const { return computed ? computed->t0 : timeBase().start; }
    analysis::TimeBase timeBase() const { return analysis::timeBase(*record, slot); }
    analysis::ChannelView view() const { return analysis::view(*computed); }
};

// A read-only array over memory that `owner` keeps alive.
inline py::array viewOf(const py::dtype& dtype, const void* data, std::vector<py::ssize_t> shape,
                        std::vector<py::ssize_t> strides, std::shared_ptr<const void> owner) {
    auto* keep = new std::shared_ptr<const void>(std::move(owner));
    py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
    py::array a(dtype, std::move(shape), std::move(strides), data, base);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}
template <class T>
py::array viewOf(const T* data, std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides,
                 std::shared_ptr<const void> owner) {
    return viewOf(py::dtype::of<T>(), data, std::move(shape), std::move(strides), std::move(owner));
}

// The Waveform of a channel of `r` by name or index, as rec[key] finds it.
PyWaveform channelOf(const PyRecord& r, const py::handle& key);

void registerRecords(py::module_& m);     // Waveform, Record, load
void registerAnalysis(py::module_& m);    // Spectrum, measure, spectrum, math, decode
void registerInstrument(py::module_& m);  // Instrument, CaptureSeries, open, list_resources, record_to_folder
void registerFolders(py::module_& m);     // what open_folder reads a folder with
void registerSearch(py::module_& m);      // search (search.cpp)
void registerHistory(py::module_& m);     // History, HistoryEntry (history.cpp)
void registerSessions(py::module_& m);    // SessionRecord, Reference, Session, open_session, save_session (session.cpp)

// A session is saved under a .korvane name: under another, no reader by name would take it.
// Raises ValueError naming the path (session.cpp).
void requireSessionName(const Path& file);

}  // namespace korvane_py
