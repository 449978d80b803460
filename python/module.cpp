// The `korvane` Python module: the driver, the waveform files and the analysis
// of Korvane for scripts. Records are the driver's own, handed over whole: the
// arrays a script sees are read-only views on them, kept alive by the record.
// Each area registers itself (python/records.h); this file holds the records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "analysis/measure.h"
#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/front_end.h"
#include "driver/recorder.h"
#include "files/formats.h"
#include "files/hdf5file.h"
#include "korvane_version.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace {

// ---- Records and their channels ------------------------------------------

py::object codesOf(const PyWaveform& w) {
    // Asked before samples(): a computed channel holds float values, with no codes to show. The
    // tests on `computed` in the functions below divide the two kinds in the same way.
    if (w.computed) return py::none();
    const Samples& s = w.samples();
    const auto n = static_cast<py::ssize_t>(s.size());
    // The two brace lists are the shape and the stride in bytes, so 4 must go with int32 and 2
    // with int16. The record is passed along as the owner that keeps the memory alive while the
    // array exists.
    if (s.isWide()) return viewOf<std::int32_t>(s.wide().data(), {n}, {4}, w.record);
    return viewOf<std::int16_t>(s.narrow().data(), {n}, {2}, w.record);
}

// start/stop as Python slices take them (negative from the end, clipped).
std::pair<std::size_t, std::size_t> span(std::size_t n, py::ssize_t start, std::optional<py::ssize_t> stop) {
    // Signed arithmetic from here on, since negative indices are still to be resolved against the
    // length.
    const auto len = static_cast<py::ssize_t>(n);
    // With len = 10: -3 becomes 7, -20 becomes -10 and is raised to 0, and 15 is cut to 10. An
    // index out of range is therefore clipped and raises no error, as in a Python slice.
    auto clip = [&](py::ssize_t i) { return std::max<py::ssize_t>(0, std::min(len, i < 0 ? i + len : i)); };
    const py::ssize_t a = clip(start), b = clip(stop.value_or(len));
    // A stop before the start gives an empty span: 7 and 3 come back as {7, 7}. Callers subtract
    // first from last as unsigned numbers, so last must not be the smaller one.
    return {static_cast<std::size_t>(a), static_cast<std::size_t>(std::max(a, b))};
}

// Makes a new array of the samples first..last-1 in the channel's unit. It checks no bounds
// itself: first <= last <= size() must hold, as span() ensures, or as 0 and size() do in
// asArray().
template <class T>
py::array valuesAs(const PyWaveform& w, std::size_t first, std::size_t last) {
    // The array is allocated and its data pointer taken while the GIL is still held. After the
    // release the loops touch plain memory only, and a Python call added below that point would
    // need the GIL back.
    py::array_t<T> out(static_cast<py::ssize_t>(last - first));
    T* dst = out.mutable_data();
    py::gil_scoped_release release;
    if (w.computed) {
        const float* src = w.computed->values.data();
        for (std::size_t i = first; i < last; ++i) dst[i - first] = static_cast<T>(src[i]);
        // The move hands the reference over without changing its count, which matters because the
        // GIL is still released here. It is taken again when `release` goes out of scope, before
        // `out` is destroyed.
        return std::move(out);
    }
    // The step is converted to T once, so the whole product is computed in T. With a step of 0.008
    // V, code 100 becomes 0.8 V. In float32 a code beyond 2^24 is itself rounded before it is
    // scaled.
    const T scale = static_cast<T>(w.record->step(w.slot));
    const Samples& s = w.samples();
    // The width is settled once, outside the loops, so each loop runs over one plain integer type.
    if (s.isWide()) {
        const std::int32_t* src = s.wide().data();
        for (std::size_t i = first; i < last; ++i) dst[i - first] = static_cast<T>(src[i]) * scale;
    } else {
        const std::int16_t* src = s.narrow().data();
        for (std::size_t i = first; i < last; ++i) dst[i - first] = static_cast<T>(src[i]) * scale;
    }
    return std::move(out);
}

// Serves scripts that want a slice or double precision. The range is resolved first, then the
// dtype picks the instance of valuesAs; a type other than the two floats raises TypeError and is
// not converted.
py::array values(const PyWaveform& w, py::object dtype, py::ssize_t start, std::optional<py::ssize_t> stop) {
    const auto [first, last] = span(w.size(), start, stop);
    const py::dtype dt = py::dtype::from_args(dtype);
    // The identity test is a quick way through for the default argument, which is numpy's own
    // float32 object; equal() also accepts other spellings of the same type.
    if (dt.is(py::dtype::of<float>()) || dt.equal(py::dtype::of<float>())) return valuesAs<float>(w, first, last);
    if (dt.equal(py::dtype::of<double>())) return valuesAs<double>(w, first, last);
    throw py::type_error("values() gives float32 or float64");
}

// np.asarray(w): the values in the channel's unit. A computed channel's are a
// read-only view (no copy); an instrument channel's are made from its codes.
py::object asArray(const PyWaveform& w, const py::object& dtype, const py::object& /*copy*/) {
    py::object a;
    if (w.computed)
        a = viewOf<float>(w.computed->values.data(), {static_cast<py::ssize_t>(w.size())}, {4}, w.computed);
    else
        a = valuesAs<float>(w, 0, w.size());
    // With copy=False, astype returns the same array when the dtype already matches. An instrument
    // channel asked for float64 here is widened from float32 values, whereas values("float64")
    // scales its codes in double.
    if (!dtype.is_none()) a = a.attr("astype")(dtype, py::arg("copy") = false);
    return a;
}

// The sample index i stays absolute and only the position in the output is shifted, so a slice
// carries the same times as that part of the whole. With t0 = -1 ms and dt = 1 us, start = 1000
// gives 0 s first.
py::array times(const PyWaveform& w, py::ssize_t start, std::optional<py::ssize_t> stop) {
    const auto [first, last] = span(w.size(), start, stop);
    py::array_t<double> out(static_cast<py::ssize_t>(last - first));
    double* dst = out.mutable_data();
    const double t0 = w.t0(), dt = w.dt();
    if (w.computed) {
        // Each time is multiplied out from t0 and not added up from the one before, so rounding
        // errors do not grow along a long record.
        for (std::size_t i = first; i < last; ++i) dst[i - first] = t0 + static_cast<double>(i) * dt;
    } else {
        // A recorded channel takes its times from the analysis time base, so an array made here
        // agrees with what that time base says of the same sample.
        const analysis::TimeBase tb = w.timeBase();
        for (std::size_t i = first; i < last; ++i) dst[i - first] = tb.time(static_cast<double>(i));
    }
    return std::move(out);
}

// A record slot's own figure, None for a computed channel.
template <class Get>
auto slotFigure(Get get) {
    // The getter runs only for a recorded channel. That lets the getters handed in below use
    // w.record without a test of their own.
    return [get](const PyWaveform& w) -> py::object {
        if (w.computed) return py::none();
        return py::cast(get(w));
    };
}

// Unpacks one logic channel into a byte per sample. Each row holds unitsize bytes, and the channel
// sits at one fixed bit in every row.
py::array logicLevels(const PyRecord& r, const std::string& name) {
    const LogicChannels& l = r.record->logic;
    const int k = l.find(name);
    // A negative index from find() means no such name. It has to be refused here, since k is next
    // used as an unsigned index into bits.
    if (k < 0) throw py::key_error("no logic channel " + name + "; the record holds " + heldChannels(*r.record));
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(l.samples));
    std::uint8_t* dst = out.mutable_data();
    // Starts at the channel's own byte within the first row. Bit 11 with a unitsize of 2 gives
    // byte 1 and shift 3; the loop then reads bytes 1, 3, 5 and so on, and keeps bit 3 of each.
    const std::uint8_t* src = l.bytes() + l.bits[static_cast<std::size_t>(k)] / 8;
    const int shift = l.bits[static_cast<std::size_t>(k)] % 8;
    // Only raw memory is read and written from here, so other Python threads may run during the
    // loop.
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < l.samples; ++i) dst[i] = static_cast<std::uint8_t>((src[i * l.unitsize] >> shift) & 1);
    return std::move(out);
}

// A name's position in the tuple is its slot, so channels[i] is the name of rec[i].
py::tuple channelNames(const PyRecord& r) {
    py::tuple t(r.record->channelCount());
    for (std::size_t s = 0; s < r.record->channelCount(); ++s) t[s] = py::str(r.record->ch_list[s]);
    return t;
}

// The record's steps per division are looked up in the step table, where each place stands for one
// more bit: the first entry gives 8, the fourth gives 11.
int dataBits(const Record& r) {
    for (std::size_t i = 0; i < iStepPerDiv.size(); ++i)
        if (r.steps_per_vdiv && *r.steps_per_vdiv == iStepPerDiv[i]) return 8 + static_cast<int>(i);
    // Reached when the record has no steps per division, or a number that the table does not list.
    return 0;
}

// Docstrings that name the formats are made from the table once, and live as
// long as the module.
const char* keptDoc(std::string text) {
    // A deque does not move its elements when another is added at the end, so every pointer
    // returned earlier stays valid. In a vector, growth could move the strings and leave those
    // pointers dangling.
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

// ".csv (CSV), .h5 (HDF5) or ..." of the formats that pass `has`.
std::string formatsDoc(bool (files::Format::*has)() const) {
    // `has` is a pointer to a member function, so one routine serves both the readable and the
    // writable list. The first extension of each format stands for it, so a row of the table needs
    // at least one.
    std::vector<std::string> items;
    for (const auto& f : files::formats())
        if ((f.*has)()) items.push_back(f.extensions.front() + " (" + f.label + ")");
    return files::listed(items);
}

// The PyRecord is made only after the whole read has succeeded. A load that throws leaves its
// half-filled record to be freed here, and no script ever sees it.
PyRecord loadFile(const Path& file) {
    // Turned into a plain string before the work starts, so the code that runs without the GIL
    // needs no Python object.
    const std::string path = file.string();
    std::shared_ptr<Record> record = capture::newRecord();
    hdf5file::Source source;
    runInterruptible([&] {
        frontend::load(*record, path);
        // Asked after the load, so a file that the loader refuses is reported by the loader's own
        // error first.
        source = frontend::sourceOfFile(path);
    });
    return {record, source, path};
}

void saveRecord(const PyRecord& r, const Path& path) {
    const std::string file = path.string();
    // Only what a name's extension says is written: a CSV file under another
    // name would be refused by every reader of that name.
    const files::Format* format = files::formatOf(file);
    // Tested before anything is written, so a refused name leaves the disk as it was. Both an
    // unknown extension and a format that can only be read end here.
    if (!format || !format->writesRecords()) {
        // The names come from the format table, so the message follows the table when a format is
        // added.
        std::vector<std::string> names;
        for (const auto& f : files::formats())
            if (f.writesRecords()) names.push_back(f.extensions.front());
        throw py::value_error(file + ": save writes " + files::listed(names) + " files (by the name's extension)");
    }
    // The source goes along with the record because the instrument's model and resource are kept
    // in PyRecord and not in Record.
    runInterruptible([&] { frontend::save(*r.record, file, r.source); });
}

// ---- Pickling: by value, so a record crosses to another process whole -----

constexpr int kStateVersion = 1;

template <class T, std::size_t N>
py::list listOf(const std::array<T, N>& a) {
    py::list l;
    for (const T& v : a) l.append(py::cast(v));
    return l;
}

// The logic channels as a pickle keeps them (None for none).
py::object logicState(const PyRecord& r) {
    const LogicChannels& l = r.record->logic;
    // None stands for no logic channels, and logicFromState() takes it as such.
    if (l.empty() || !l.data) return py::none();
    // py::bytes copies the packed rows, so the state no longer depends on the record's memory. The
    // length is given outright because the data may hold zero bytes.
    const py::bytes packed(reinterpret_cast<const char*>(l.bytes()), l.samples * l.unitsize);
    return py::make_tuple(py::cast(l.names), py::cast(l.bits), l.unitsize, l.samples, l.dt, l.t0, packed);
}

// Reads back the seven entries of logicState() by position. On None the record keeps the logic
// part it was created with.
void logicFromState(Record& rec, const py::handle& state) {
    if (state.is_none()) return;
    const py::tuple t = state.cast<py::tuple>();
    if (t.size() != 7) throw py::value_error("not a korvane.Record state");
    LogicChannels& l = rec.logic;
    l.names = t[0].cast<std::vector<std::string>>();
    l.bits = t[1].cast<std::vector<int>>();
    l.unitsize = t[2].cast<std::size_t>();
    l.samples = t[3].cast<std::size_t>();
    l.dt = t[4].cast<double>();
    l.t0 = t[5].cast<double>();
    const std::string packed = t[6].cast<std::string>();
    // The state comes from outside and logicLevels() reads without bounds checks, so the sizes
    // have to agree before the data is accepted. With 1000 samples of 2 bytes, exactly 2000 bytes
    // must be there.
    bool sound = l.names.size() == l.bits.size() && l.unitsize >= 1 && l.unitsize <= 8 && packed.size() == l.samples * l.unitsize;
    // A bit must lie within its row: a unitsize of 2 allows 0 to 15. Bit 16 would read from the
    // next sample, and past the end of the data on the last one.
    for (int b : l.bits) sound = sound && b >= 0 && static_cast<std::size_t>(b) < 8 * l.unitsize;
    // The names and bits are already stored in rec by now, but the throw also discards the record
    // that recordFromState() is building, so no half-filled one gets out.
    if (!sound) throw py::value_error("not a korvane.Record state");
    // Allocated only once the sizes have been checked. The new block belongs to this record alone
    // and shares nothing with the pickled bytes.
    auto data = std::make_shared<LogicBytes>(packed.size());
    std::copy(packed.begin(), packed.end(), data->bytes.get());
    l.data = std::move(data);
}

// Builds the tuple that recordFromState() reads back by position. The order of the entries is the
// pickle format itself: moving, adding or removing one has to be matched there, in its size check
// and in the version.
py::tuple recordState(const PyRecord& r) {
    const Record& rec = *r.record;
    py::list codes;
    // Every slot is written, empty ones too, since the reader requires exactly as many code arrays
    // as a record has slots.
    for (std::size_t s = 0; s < rec.iWave.size(); ++s) {
        const Samples& w = rec.iWave[s];
        const auto n = static_cast<py::ssize_t>(w.size());
        // Views and not copies, so the codes are not duplicated here; pickling writes out their
        // contents.
        if (w.isWide()) codes.append(viewOf<std::int32_t>(w.wide().data(), {n}, {4}, r.record));
        else codes.append(viewOf<std::int16_t>(w.narrow().data(), {n}, {2}, r.record));
    }
    py::list info;
    for (const auto& entries : rec.info) info.append(py::cast(entries));
    return py::make_tuple(kStateVersion, r.origin, r.source.model, r.source.resource, py::cast(rec.ch_list), codes,
                          listOf(rec.vdiv), listOf(rec.dt), listOf(rec.vpos), listOf(rec.hpos), listOf(rec.vunit), info,
                          py::cast(rec.points_num), py::cast(rec.adc_center), py::cast(rec.steps_per_vdiv),
                          py::cast(rec.dataType), py::cast(rec.dataMode), logicState(r));
}

// The counterpart of listOf(). The length must be exactly N: a shorter list would leave slots
// unset, and a longer one would be copied past the end of the array.
template <class T, std::size_t N>
void fill(std::array<T, N>& a, const py::handle& values) {
    const auto l = values.cast<std::vector<T>>();
    if (l.size() != N) throw py::value_error("not a korvane.Record state");
    std::copy(l.begin(), l.end(), a.begin());
}

// Builds a new record from the tuple, with its own copy of the codes. All checks throw before a
// PyRecord is returned.
PyRecord recordFromState(const py::tuple& t) {
    // The last of the 18 entries is the logic state. A tuple of 17 lacks it and is accepted as
    // well; its logic part then stays as newRecord() made it.
    if ((t.size() != 17 && t.size() != 18) || t[0].cast<int>() != kStateVersion) throw py::value_error("not a korvane.Record state");
    std::shared_ptr<Record> rec = capture::newRecord();
    rec->ch_list = t[4].cast<std::vector<std::string>>();
    const py::list codes = t[5].cast<py::list>();
    // Each channel name belongs to a slot of iWave, so more names than slots would make later
    // reads by channel index run off the array.
    if (codes.size() != rec->iWave.size() || rec->ch_list.size() > rec->iWave.size())
        throw py::value_error("not a korvane.Record state");
    for (std::size_t s = 0; s < codes.size(); ++s) {
        const py::array a = codes[s].cast<py::array>();
        // The array's dtype picks the sample width. int32 is kept as int32, and any other type is
        // cast to int16, the width recordState() writes for codes that are not wide.
        if (a.dtype().equal(py::dtype::of<std::int32_t>())) {
            // ensure() with c_style gives one contiguous block, which is what makes data() to
            // data() + size() a valid range. The vector then takes a copy, so the unpickled array
            // can go.
            const auto c = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(a);
            rec->iWave[s].assign(std::vector<std::int32_t>(c.data(), c.data() + c.size()));
        } else {
            const auto c = py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>::ensure(a);
            rec->iWave[s].assign(std::vector<std::int16_t>(c.data(), c.data() + c.size()));
        }
    }
    fill(rec->vdiv, t[6]);
    fill(rec->dt, t[7]);
    fill(rec->vpos, t[8]);
    fill(rec->hpos, t[9]);
    fill(rec->vunit, t[10]);
    fill(rec->info, t[11]);
    // None becomes an empty optional here and in the next four entries, so a figure the record
    // never had stays absent and does not turn into 0.
    rec->points_num = t[12].cast<std::optional<long long>>();
    rec->adc_center = t[13].cast<std::optional<int>>();
    rec->steps_per_vdiv = t[14].cast<std::optional<int>>();
    rec->dataType = t[15].cast<std::optional<std::string>>();
    rec->dataMode = t[16].cast<std::optional<std::string>>();
    if (t.size() == 18) logicFromState(*rec, t[17]);
    return {rec, hdf5file::Source{t[2].cast<std::string>(), t[3].cast<std::string>()}, t[1].cast<std::string>()};
}

// A recorded channel is pickled as its whole record plus the slot number. Two channels of one
// record pickled this way therefore carry the record twice and come back with a record each.
py::tuple waveformState(const PyWaveform& w) {
    if (!w.computed) {
        // A Waveform does not carry the instrument's source, so it is left empty in this state.
        PyRecord r{w.record, {}, w.origin};
        return py::make_tuple(kStateVersion, "record", recordState(r), w.slot);
    }
    const ValueChannel& v = *w.computed;
    return py::make_tuple(kStateVersion, "values", v.name, v.unit, v.expression, v.t0, v.dt,
                          viewOf<float>(v.values.data(), {static_cast<py::ssize_t>(v.size())}, {4}, w.computed), w.origin);
}

PyWaveform waveformFromState(const py::tuple& t) {
    // The size is tested first because entries 0 and 1 are read before the kind, and so the full
    // length, is known.
    if (t.size() < 2 || t[0].cast<int>() != kStateVersion) throw py::value_error("not a korvane.Waveform state");
    const std::string kind = t[1].cast<std::string>();
    if (kind == "record" && t.size() == 4) {
        const PyRecord r = recordFromState(t[2].cast<py::tuple>());
        // The slot goes through the same lookup as rec[i], so a slot that the restored record does
        // not hold raises IndexError.
        return channelOf(r, t[3]);
    }
    // Catches an unknown kind, and also a "record" state of the wrong length, which falls through
    // from the test above.
    if (kind != "values" || t.size() != 9) throw py::value_error("not a korvane.Waveform state");
    auto v = std::make_shared<ValueChannel>();
    v->name = t[2].cast<std::string>();
    v->unit = t[3].cast<std::string>();
    v->expression = t[4].cast<std::string>();
    v->t0 = t[5].cast<double>();
    v->dt = t[6].cast<double>();
    const auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(t[7]);
    // Copied into the channel's own vector, so the result does not depend on the unpickled array.
    v->values.assign(a.data(), a.data() + a.size());
    return PyWaveform::of(std::move(v), t[8].cast<std::string>());
}

// The expression is shown only when it adds something to the name, as in <korvane.Waveform M1 =
// CH1-CH2: 1000 samples, dt 1e-06 s, unit V>.
std::string waveformRepr(const PyWaveform& w) {
    std::string what = w.name();
    if (w.computed && !w.computed->expression.empty() && w.computed->expression != w.name())
        what += " = " + w.computed->expression;
    return "<korvane.Waveform " + what + ": " + std::to_string(w.size()) + " samples, dt " +
           console::format("%g", w.dt()) + " s, unit " + (w.unit().empty() ? "none" : w.unit()) + ">";
}

// ---- The console ----------------------------------------------------------

// Where the driver's console lines go while the module keeps them quiet.
struct NullBuffer : std::streambuf {
    // No buffer is set, so each character arrives here and is dropped. Returning it reports
    // success; returning end-of-file would put the stream into a failed state.
    int overflow(int c) override { return c; }
};
// Declared before the stream that points to it, so it is built first and destroyed last. Both live
// at namespace scope because the console keeps using the stream after setConsole() has returned.
NullBuffer g_nullBuffer;
std::ostream g_nullStream(&g_nullBuffer);

void setConsole(bool on) { console::redirect(on ? nullptr : &g_nullStream, nullptr); }

}  // namespace

// Looks up a recorded channel for rec[key] and for unpickling. The result shares the record, and
// its last field stays null, which marks it as recorded and not computed.
PyWaveform channelOf(const PyRecord& r, const py::handle& key) {
    const std::size_t count = r.record->channelCount();
    if (py::isinstance<py::str>(key)) {
        // By its own name (or one differing in case only, when one channel has it); a
        // text of digits is no name here, as indices are ints.
        const std::string name = key.cast<std::string>();
        // An empty text does not count as digits, so it takes the ordinary route for names.
        bool digits = !name.empty();
        for (char ch : name) digits = digits && ch >= '0' && ch <= '9';
        const auto c = findChannel(*r.record, name);
        // A text of digits passes only if the channel found is called exactly that. For channels
        // CH1 and CH2, "1" is refused even if the lookup finds a match for it; a channel really
        // named "1" is still reached.
        if (c && !c->logic && (!digits || r.record->ch_list[static_cast<std::size_t>(c->index)] == name))
            return {r.record, c->index, r.origin, nullptr};
        // A logic channel exists but has no Waveform, so it gets a message of its own that points
        // to the call that works.
        if (c && c->logic) throw py::key_error(name + " is a logic channel: rec.logic_levels(\"" + name + "\") gives its levels");
        throw py::key_error("no channel " + name + "; the record holds " + heldChannels(*r.record));
    }
    // Indices as sequences take them (numpy integers too); bool is no index here.
    if (!PyBool_Check(key.ptr()) && PyIndex_Check(key.ptr())) {
        // PyNumber_Index returns a new reference, or null with a Python error set. Stealing it
        // passes ownership to `index`, which frees it on every way out.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(key.ptr()));
        if (!index) throw py::error_already_set();
        py::ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clipped: 2**64 is out of range, not an error
        // -1 is both a valid index and the C API's sign of failure; only the pending error tells
        // them apart.
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Counts from the end once: with 4 channels, -1 becomes 3, while -5 becomes -1 and is
        // refused by the range test below.
        if (i < 0) i += static_cast<py::ssize_t>(count);
        if (i < 0 || i >= static_cast<py::ssize_t>(count))
            throw py::index_error("no channel at index " + py::str(key).cast<std::string>() + " (the record holds " +
                                  std::to_string(count) + ")");
        return {r.record, static_cast<int>(i), r.origin, nullptr};
    }
    throw py::type_error("a channel is named by its name (str) or its index (int), not by " +
                         py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>());
}

// Waveform is registered before Record, since the signature of Record's __getitem__ names it as
// the return type.
void registerRecords(py::module_& m) {
    py::class_<PyWaveform>(m, "Waveform", R"(One channel of a Record, or a computed channel (korvane.math).

The attributes are those of the channel's dataset in Korvane's HDF5 files
(docs/hdf5-layout.md): codes, scale, unit, dt, t0, vdiv, vpos, hpos, header. A
computed channel has values but no codes: codes, scale, vdiv, vpos and hpos are
None. np.asarray(w) gives the values in the channel's unit (float32); len(w) the
number of samples. A Waveform keeps its record alive and pickles by value.)")
        .def_property_readonly("name", &PyWaveform::name, "The channel's name, e.g. \"CH1\" (\"M1\" for math).")
        .def_property_readonly("codes", &codesOf,
                               R"(The samples as a read-only numpy array, a view on the record's memory (no copy).

int16 for captures and files whose codes fit, int32 where a load needs it. The
array keeps the record alive; a later capture never writes into it. None for a
computed channel.)")
        .def_property_readonly("scale", slotFigure([](const PyWaveform& w) { return w.record->step(w.slot); }),
                               "The channel's unit per code: vdiv / steps per division (None when computed).")
        .def_property_readonly("unit", &PyWaveform::unit,
                               "The vertical unit as the instrument names it (\"V\", \"A\", ...; \"V²\" for V*V).")
        .def_property_readonly("dt", &PyWaveform::dt, "The sample period in seconds.")
        .def_property_readonly("t0", &PyWaveform::t0, "The time of sample 0 in seconds: hpos - n * dt / 2.")
        .def_property_readonly("vdiv", slotFigure([](const PyWaveform& w) { return w.record->vdiv[w.index()]; }),
                               "The vertical scale, unit per division (None when computed).")
        .def_property_readonly("vpos", slotFigure([](const PyWaveform& w) { return w.record->vpos[w.index()]; }),
                               "The vertical position, in the channel's unit (None when computed).")
        .def_property_readonly("hpos", slotFigure([](const PyWaveform& w) { return w.record->hpos[w.index()]; }),
                               "The horizontal position (the time at the record's centre), seconds (None when computed).")
        .def_property_readonly("header", [](const PyWaveform& w) {
            // An empty tuple and not None, so a script can loop over the header of either kind
            // without a test.
            if (w.computed) return py::tuple();
            return py::tuple(py::cast(w.record->info[w.index()]));
        }, "The instrument's header entries (\"Vertical Scale,2.000E-01\", ...), in its order; () when computed.")
        .def_property_readonly("expression", [](const PyWaveform& w) -> py::object {
            if (!w.computed || w.computed->expression.empty()) return py::none();
            return py::str(w.computed->expression);
        }, "The math expression that computed it (\"CH1-CH2\"); None for a recorded channel or an array.")
        .def("values", &values, py::arg("dtype") = py::dtype::of<float>(), py::arg("start") = 0,
             py::arg("stop") = py::none(),
             R"(The samples start..stop-1 in the channel's unit (codes * scale), a new array.

dtype is float32 (default) or float64; start and stop count as in a slice.)")
        .def("times", &times, py::arg("start") = 0, py::arg("stop") = py::none(),
             "The times of samples start..stop-1 in seconds, t0 + i * dt, as float64.")
        .def("__array__", &asArray, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
             "The values in the channel's unit, for numpy (float32 unless dtype says otherwise).")
        .def("__len__", &PyWaveform::size, "The number of samples.")
        .def(py::pickle(&waveformState, &waveformFromState))
        .def("__repr__", &waveformRepr);

    py::class_<PyRecord>(m, "Record", R"(A record: up to four channels captured together or loaded from one file.

A read-only mapping of channel names to Waveforms: rec.channels, rec["CH1"], rec[0],
len(rec), iteration over the names. A record never changes once made; it pickles
by value (its codes and header), so it crosses to other processes whole.)")
        .def_property_readonly("channels", &channelNames, "The channel names in slot order, e.g. (\"CH1\", \"CH3\").")
        .def_property_readonly("model", [](const PyRecord& r) { return r.source.model; },
                               "The instrument's model (\"\" when the file does not name it).")
        .def_property_readonly("resource", [](const PyRecord& r) { return r.source.resource; },
                               "The instrument's resource name (\"\" when unknown).")
        .def_property_readonly("data_bits", [](const PyRecord& r) { return dataBits(*r.record); },
                               "The record's data width, 8 to 15.")
        .def_property_readonly("mode", [](const PyRecord& r) { return r.record->dataMode.value_or("Fast"); },
                               "\"Fast\" (raw codes) or \"Detail\" (codes computed from a Detail CSV file).")
        .def("__getitem__", [](const PyRecord& r, const py::object& key) { return channelOf(r, key); }, py::arg("key"),
             "The Waveform of a channel, by name (str) or by index (int); TypeError for other keys.")
        .def("__len__", [](const PyRecord& r) { return r.record->channelCount(); }, "The number of channels.")
        .def("__iter__", [](const PyRecord& r) { return py::iter(channelNames(r)); }, "The channel names.")
        .def("__contains__", [](const PyRecord& r, const py::object& name) {
            // A key that is not text answers False and raises nothing, so `0 in rec` is False
            // although rec[0] may work.
            if (!py::isinstance<py::str>(name)) return false;
            const std::string text = name.cast<std::string>();
            // An exact comparison over the recorded channels only: a name that differs in case,
            // which rec[name] may accept, is not "in" the record, and neither is a logic channel.
            for (std::size_t s = 0; s < r.record->channelCount(); ++s)
                if (r.record->ch_list[s] == text) return true;
            return false;
        }, "Whether the record holds a channel of that name.")
        .def("keys", &channelNames, "The channel names, as `channels`.")
        .def_property_readonly("logic_channels", [](const PyRecord& r) { return py::tuple(py::cast(r.record->logic.names)); },
                               "The logic channels' names as the file gives them (() when it has none).")
        .def_property_readonly("logic_bits", [](const PyRecord& r) { return py::tuple(py::cast(r.record->logic.bits)); },
                               "The bit of each logic channel within a row of `logic`, in `logic_channels` order.")
        .def_property_readonly("logic", [](const PyRecord& r) -> py::object {
            const LogicChannels& l = r.record->logic;
            if (l.empty() || !l.data) return py::none();
            const auto n = static_cast<py::ssize_t>(l.samples), u = static_cast<py::ssize_t>(l.unitsize);
            // Shape first, then the strides in bytes: a row is u bytes long and its columns are 1
            // byte apart. For 1000 samples of 2 bytes that is shape (1000, 2) with strides (2, 1),
            // and bit 11 is bit 3 of column 1.
            return viewOf<std::uint8_t>(l.bytes(), {n, u}, {u, 1}, r.record);
        }, R"(The logic channels' samples as they are packed, a read-only uint8 view of shape
(samples, unitsize): channel k is bit logic_bits[k] % 8 of byte logic_bits[k] // 8 of each row.
None when the record has no logic channels.)")
        .def("logic_levels", &logicLevels, py::arg("name"),
             "The levels (0 or 1) of the logic channel `name`, a new uint8 array of one per sample.")
        .def("save", &saveRecord, py::arg("path"),
             keptDoc("Saves the record in the format its name's extension says: " +
                     formatsDoc(&files::Format::writesRecords) + R"(; any other name is
refused (ValueError).

The file is written beside the target and renamed over it when complete: a save
that fails or is stopped (Ctrl-C) leaves an older file as it was.)"))
        .def(py::pickle(&recordState, &recordFromState))
        .def("__repr__", [](const PyRecord& r) {
            std::string names;
            for (std::size_t s = 0; s < r.record->channelCount(); ++s) names += (s ? ", " : "") + r.record->ch_list[s];
            // The first channel's length stands for the whole record. A record with logic channels
            // only has no such channel, so its logic sample count is shown.
            const std::size_t n = r.record->channelCount() ? r.record->iWave[0].size() : r.record->logic.samples;
            for (const auto& l : r.record->logic.names) names += (names.empty() ? "" : ", ") + l;
            std::string from = r.source.model.empty() ? "" : r.source.model;
            // The space goes in only when a model comes before it, so a record without a model
            // reads "from" and its origin alone.
            if (!r.origin.empty()) from += (from.empty() ? "" : " ") + ("from " + r.origin);
            return "<korvane.Record " + names + ": " + std::to_string(n) + " samples" + (from.empty() ? "" : ", " + from) + ">";
        });

    m.def("formats", [] {
        // The list is built afresh on each call, so a script may change what it gets without
        // touching the format table.
        py::list rows;
        for (const auto& f : files::formats()) {
            py::dict row;
            row["id"] = f.id;
            row["extensions"] = f.extensions;
            row["label"] = f.label;
            row["load"] = f.readable();
            row["save"] = f.writesRecords();
            rows.append(row);
        }
        return rows;
    }, R"(The file formats, as a list of dicts: id ("h5"), extensions ([".h5"]), label
("HDF5"), and whether `load` reads it and `Record.save` writes it (by extension).
The same table the window and korvane-cli offer.)");

    m.def("load", &loadFile, py::arg("path"),
          keptDoc("Loads a waveform file into a Record by its extension: " + formatsDoc(&files::Format::readable) + R"(.

The file is read as the window's Load and korvane-cli read it. Raises
RejectedFileError for a file the readers turn down, korvane.Error when it does not
exist. The GIL is released while it reads; Ctrl-C stops it (KeyboardInterrupt).)"));
}

void registerFolders(py::module_& m) {
    // For open_folder (korvane/__init__.py): a recorded folder's files and each one's layout.
    m.def("_recorded_files", [](const Path& folder) { return recording::recordedFiles(folder.string()); }, py::arg("folder"));
    // The formats a recording writes, the default first: (id, label) of each row
    // (a recorded file's name ends in "." and the id).
    m.def("_recording_formats", [] {
        py::list rows;
        for (const files::Format* f : files::recordingFormats()) rows.append(py::make_tuple(f->id, f->label));
        return rows;
    });
    m.def("_stamp", [](const std::string& name) -> py::object {
        const auto stamp = recording::stampOf(name);
        // A name that carries no stamp gives None, so the caller can tell it apart without
        // catching an error.
        if (!stamp) return py::none();
        // Seconds since the epoch of the stamp's clock, as a double, so fractions of a second are
        // kept.
        const double seconds = std::chrono::duration<double>(stamp->captured.time_since_epoch()).count();
        return py::make_tuple(stamp->sequence, seconds);
    }, py::arg("name"));
    m.def("_layout", [](const Path& file) {
        const std::string path = file.string();
        // HDF5 files are described from their attributes; other files are read.
        std::shared_ptr<Record> record = capture::newRecord();
        // Only the C++ record is filled in here; the Python lists are built after the call has
        // returned.
        runInterruptible([&] {
            if (hdf5file::isHdf5Name(path)) {
                try {
                    hdf5file::readLayout(path, *record);
                } catch (const std::exception& e) {
                    // Whatever readLayout() throws is passed on as a rejected file, with its own
                    // text, so a bad HDF5 file is reported as one the readers turn down.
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
            // The order is name, unit per code, unit, sample period and time of the first sample;
            // the Python side unpacks it by position.
            channels.append(py::make_tuple(record->ch_list[s], record->step(slot), record->vunit[s], tb.dt, tb.start));
        }
        // The stored point count comes first. Without one, the first channel's sample count is
        // used, or 0 when the record has no channels.
        return py::make_tuple(record->points_num.value_or(record->channelCount() ? static_cast<long long>(record->iWave[0].size()) : 0),
                              channels);
    }, py::arg("path"));
}

}  // namespace korvane_py

// The order here matters: the module takes the package's name, the errors are registered, the
// console is silenced, the classes and functions follow, and the name is put back at the end.
PYBIND11_MODULE(_korvane, m) {
    using namespace korvane_py;
    m.doc() = "The compiled half of the korvane package; import korvane instead.";
    m.attr("__version__") = KORVANE_VERSION;
    // Everything is defined under the package's name, where scripts, help()
    // and pickle find it: korvane.Record, not korvane._korvane.Record.
    m.attr("__name__") = "korvane";
    registerErrors(m);
    // Silenced before the rest is registered, so importing the module starts with the console
    // quiet until a script calls console(True).
    setConsole(false);

    m.def("console", &korvane_py::setConsole, py::arg("on"),
          R"(Shows (True) or hides (False, the default) the driver's console lines.

The lines are those korvane-cli prints on stdout ("VX2204A connected to ...",
"Reading file...", the block's progress). Errors go to stderr either way.)");

    // The classes before the functions that take them, so signatures name them.
    registerRecords(m);
    registerAnalysis(m);
    registerInstrument(m);
    registerFolders(m);
    registerSearch(m);
    registerHistory(m);
    registerSessions(m);
    // Put back last, because pybind11 reads the module's name at the moment a class or function is
    // registered. Anything registered below this line would show up under korvane._korvane.
    m.attr("__name__") = "korvane._korvane";
}
