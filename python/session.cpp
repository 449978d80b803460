// Session files for scripts: korvane.open_session gives every record of a
// session with its label, korvane.save_session makes one the window opens.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/front_end.h"
#include "driver/job.h"
#include "files/session.h"
#include "record/memory_budget.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace {

// A record of a session as a script sees it: the record with what the history knew of it.
struct PySessionRecord {
    // Also carries the source and origin, which toFile needs to write the record back as it was
    // read.
    PyRecord record;
    std::string label;
    long sequence = 0;
    std::int64_t arrivedMs = 0;  // 0: not known
};

// Name and path stand apart from the record's origin because a script may give its own.
// saveSession writes these two, not the origin.
struct PyReference {
    PyRecord record;
    std::string name, path;
};

// The Python view of files::Session. Everything is converted once on opening, so later access does
// not go back to the file.
struct PySession {
    std::optional<PySessionRecord> shown;
    std::vector<PySessionRecord> pinned;
    std::vector<PyReference> references;
    py::object state;
    std::string savedBy;
};

py::object utc() { return py::module_::import("datetime").attr("timezone").attr("utc"); }

// An aware datetime in UTC, or None for a time not known.
py::object arrivedTime(std::int64_t ms) {
    // Zero is the stored mark for a time not known, so it must not turn into a date in 1970.
    if (ms == 0) return py::none();
    // Divided as a double to keep the milliseconds: 1500 becomes 1.5 seconds.
    return py::module_::import("datetime").attr("datetime").attr("fromtimestamp")(static_cast<double>(ms) / 1000.0, utc());
}

// A datetime (naive ones are taken as UTC) or seconds since the epoch; None for not known.
std::int64_t arrivedMillis(const py::object& when) {
    // The counterpart of the None that arrivedTime gives, so an unknown time survives opening and
    // saving again.
    if (when.is_none()) return 0;
    double seconds = 0;
    if (py::isinstance(when, py::module_::import("datetime").attr("datetime"))) {
        py::object t = when;
        // Python's timestamp() reads a naive datetime as local time, so the result would depend on
        // the machine's zone. replace() attaches UTC without moving the clock reading.
        if (t.attr("tzinfo").is_none()) t = t.attr("replace")(py::arg("tzinfo") = utc());
        seconds = t.attr("timestamp")().cast<double>();
    } else if (py::isinstance<py::float_>(when) || py::isinstance<py::int_>(when)) {
        seconds = when.cast<double>();
    } else {
        throw py::type_error("arrived is a datetime or seconds since the epoch, not " +
                             py::str(py::type::of(when).attr("__name__")).cast<std::string>());
    }
    // The bound keeps the conversion in range: 1e14 seconds are 1e17 milliseconds, well below the
    // 9.2e18 an int64 holds. NaN and infinities are refused first, as llround has no defined
    // result for them.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14) throw py::value_error("arrived is not a usable time");
    // Rounds to the nearest millisecond instead of cutting off, so 1.5 gives 1500 even when the
    // product falls just short of it.
    return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

std::string originText(const files::SessionRecord& r) {
    return r.origin;
}

// The inverse of toFile. Both fill their structs by position, so a field added or moved in either
// struct has to be followed in both functions.
PySessionRecord fromFile(const files::SessionRecord& r) {
    return {{r.record, r.source, originText(r)}, r.label, r.sequence, r.arrivedMs};
}

files::SessionRecord toFile(const PySessionRecord& r) {
    return {r.record.record, r.record.source, r.record.origin, r.label, r.sequence, r.arrivedMs};
}

// A Record or a SessionRecord, as save_session takes them.
PySessionRecord asSessionRecord(const py::handle& item, const char* what) {
    // A SessionRecord keeps its label, number and arrival time. A bare Record gets an empty label
    // and zeros, which stand for none and not known.
    if (py::isinstance<PySessionRecord>(item)) return item.cast<PySessionRecord>();
    if (py::isinstance<PyRecord>(item)) return {item.cast<PyRecord>(), "", 0, 0};
    throw py::type_error(std::string(what) + " is a korvane.Record or a korvane.SessionRecord, not " +
                         py::str(py::type::of(item).attr("__name__")).cast<std::string>());
}

PyReference asReference(const py::handle& item) {
    // A Reference is taken with the name and path it has, even where they differ from its record's
    // origin.
    if (py::isinstance<PyReference>(item)) return item.cast<PyReference>();
    if (py::isinstance<PyRecord>(item)) {
        PyRecord r = item.cast<PyRecord>();
        // The name is the last part of the origin: "runs/a.csv" gives "a.csv", while the path
        // keeps the whole text.
        const std::string name = std::filesystem::path(r.origin).filename().string();
        return {r, name, r.origin};
    }
    throw py::type_error("a reference is a korvane.Record or a korvane.Reference, not " +
                         py::str(py::type::of(item).attr("__name__")).cast<std::string>());
}

// The window reads its settings as one JSON object: text that is not one, or
// a value json writes beyond JSON (NaN), would make a session no reader of
// its settings takes.
std::string stateText(const py::object& state) {
    // Empty text means no settings; stateOf turns it back into an empty dict.
    if (state.is_none()) return {};
    const py::module_ json = py::module_::import("json");
    py::object value = state;
    // Text is parsed and then written out again below instead of being stored as given, so both
    // forms of state pass the same checks.
    if (py::isinstance<py::str>(state)) {
        try {
            value = json.attr("loads")(state);
        } catch (const py::error_already_set& e) {
            throw py::value_error("state is not JSON text: " + py::str(e.value()).cast<std::string>());
        }
    }
    // Valid JSON may still be a list or a number, which is refused here.
    if (!py::isinstance<py::dict>(value))
        throw py::type_error("state is a dict (or the JSON text of one), not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    // With allow_nan off, dumps raises ValueError for NaN and infinities. Text needs this too,
    // because Python's loads accepts NaN.
    return json.attr("dumps")(value, py::arg("allow_nan") = false).cast<std::string>();
}

// The settings a session keeps, as a dict; a session whose settings are not a
// JSON object still gives its records, as the window opens them, with a warning.
py::object stateOf(const std::string& path, const std::string& text) {
    // No settings were saved, which is normal and gives no warning.
    if (text.empty()) return py::dict();
    std::string why;
    try {
        py::object value = py::module_::import("json").attr("loads")(text);
        if (py::isinstance<py::dict>(value)) return value;
        why = "not a JSON object";
    } catch (const py::error_already_set& e) {
        // The json module's decode error is a ValueError, so only bad text leads to the warning.
        // Anything else, such as a KeyboardInterrupt, goes on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        why = py::str(e.value()).cast<std::string>();
    }
    // A script that turns warnings into errors gets an exception from this call, and the session
    // is then not returned.
    py::module_::import("warnings").attr("warn")(path + ": the session's window settings are unreadable (" + why +
                                                 "): state is {}, the records are read");
    return py::dict();
}

// Reads the file into a files::Session inside runInterruptible, then converts it to Python types
// afterwards, since stateOf calls Python's json and warnings modules.
PySession openSession(const Path& file) {
    const std::string path = file.string();
    // Tested first so that a missing file is reported as such, and not as a rejected file by the
    // last handler below.
    if (!std::filesystem::exists(file)) throw frontend::Failure(path + ": file not found");
    files::Session s;
    runInterruptible([&] {
        try {
            // The handlers go from the particular to the general. A stop passes through unchanged
            // and a lack of memory keeps its own message; whatever is left counts as the file's
            // fault.
            s = files::openSession(path);
        } catch (const job::Stopped&) {
            throw;
        } catch (const memory::NotEnoughMemory& e) {
            throw frontend::Failure(e.what());  // the file is sound: the machine is short
        } catch (const std::exception& e) {
            throw frontend::Failure(e.what(), frontend::Failure::Kind::RejectedFile);
        }
    });
    PySession out;
    if (s.shown) out.shown = fromFile(*s.shown);
    for (const auto& p : s.pinned) out.pinned.push_back(fromFile(p));
    // A session stores only a name and path for a reference, so the record's source stays empty
    // and the path serves as its origin.
    for (const auto& r : s.references) out.references.push_back({{r.record, {}, r.path}, r.name, r.path});
    out.state = stateOf(path, s.state);
    out.savedBy = s.savedBy;
    return out;
}

// Converts every argument before the file is touched, so a wrong type or bad state leaves an
// existing session as it was.
void saveSession(const Path& file, const py::object& shown, const py::iterable& pinned, const py::iterable& references,
                 const py::object& state) {
    // The cheapest check comes first, before any records are gathered.
    requireSessionName(file);
    files::Session s;
    if (!shown.is_none()) s.shown = toFile(asSessionRecord(shown, "shown"));
    for (const py::handle& p : pinned) s.pinned.push_back(toFile(asSessionRecord(p, "a pinned record")));
    for (const py::handle& r : references) {
        const PyReference ref = asReference(r);
        // The order here is name, path, record, unlike PyReference, which starts with the record.
        s.references.push_back({ref.name, ref.path, ref.record.record});
    }
    s.state = stateText(state);
    const std::string path = file.string();
    runInterruptible([&] { files::saveSession(path, s); });
}

// Goes through Python's repr so that the text is the one the Record type itself gives.
std::string recordRepr(const PyRecord& r) { return py::repr(py::cast(r)).cast<std::string>(); }

}  // namespace

// Stands outside the unnamed namespace, so other sources of the module can apply the same rule to
// a name.
void requireSessionName(const Path& file) {
    if (!files::isSessionName(file.string()))
        throw py::value_error(file.string() + ": a session file's name ends in .korvane");
}

void registerSessions(py::module_& m) {
    py::class_<PySessionRecord>(m, "SessionRecord", R"(A record of a session with what the history knew of it:
its label, its number in the history, when it arrived and where it came from.)")
        .def(py::init([](const PyRecord& record, std::string label, long sequence, const py::object& arrived) {
                 // The arrival time is converted on construction, so an unusable one raises here
                 // and not later in save_session.
                 return PySessionRecord{record, std::move(label), sequence, arrivedMillis(arrived)};
             }),
             py::arg("record"), py::arg("label") = "", py::arg("sequence") = 0, py::arg("arrived") = py::none())
        .def_property_readonly("record", [](const PySessionRecord& r) { return r.record; }, "The korvane.Record.")
        .def_readonly("label", &PySessionRecord::label, "The label given to it (\"\" for none).")
        .def_readonly("sequence", &PySessionRecord::sequence, "Its number in the history it came from (0: none).")
        .def_property_readonly("arrived", [](const PySessionRecord& r) { return arrivedTime(r.arrivedMs); },
                               "When it arrived, a datetime in UTC, or None when not known.")
        .def_property_readonly("source", [](const PySessionRecord& r) { return r.record.origin; },
                               "Where it came from: \"VX2204A at TCPIP0::...\" or the path it was loaded from.")
        .def("__getitem__", [](const PySessionRecord& r, const py::handle& key) { return channelOf(r.record, key); },
             "A channel of its record, as Record[key].")
        .def("__repr__", [](const PySessionRecord& r) {
            // The number and label appear only when set: sequence 3 with label noise adds " 3
            // 'noise'", while a bare record adds neither.
            std::string text = "<korvane.SessionRecord";
            if (r.sequence) text += " " + std::to_string(r.sequence);
            if (!r.label.empty()) text += " " + py::repr(py::str(r.label)).cast<std::string>();
            return text + " " + recordRepr(r.record) + ">";
        });

    py::class_<PyReference>(m, "Reference", "A reference of a session: a record drawn behind the traces.")
        .def(py::init([](const PyRecord& record, std::optional<std::string> name, std::optional<std::string> path) {
                 // The defaults chain: a missing path falls back to the record's origin, and a
                 // missing name to the file name of that path. Giving only the path "/data/a.csv"
                 // yields the name "a.csv".
                 const std::string from = path.value_or(record.origin);
                 return PyReference{record, name.value_or(std::filesystem::path(from).filename().string()), from};
             }),
             py::arg("record"), py::arg("name") = py::none(), py::arg("path") = py::none())
        .def_property_readonly("record", [](const PyReference& r) { return r.record; }, "The korvane.Record.")
        .def_readonly("name", &PyReference::name, "Its name as the legend shows it (its file's name).")
        .def_readonly("path", &PyReference::path, "Where it was read from (it may have moved since).")
        .def("__getitem__", [](const PyReference& r, const py::handle& key) { return channelOf(r.record, key); })
        .def("__repr__", [](const PyReference& r) {
            return "<korvane.Reference " + py::repr(py::str(r.name)).cast<std::string>() + " " + recordRepr(r.record) + ">";
        });

    // Has no constructor for scripts, so a Session comes from open_session. The pinned and
    // references lists are built anew on each access, so appending to one leaves the session
    // unchanged; state is the same dict each time.
    py::class_<PySession>(m, "Session", "A session file's content, as korvane.open_session reads it.")
        .def_readonly("shown", &PySession::shown, "The record on show (a SessionRecord), or None.")
        .def_readonly("pinned", &PySession::pinned, "The pinned records, oldest first (SessionRecords).")
        .def_readonly("references", &PySession::references, "The references (korvane.Reference).")
        .def_readonly("state", &PySession::state, "The window's settings (a dict; {} when the session keeps none).")
        .def_readonly("saved_by", &PySession::savedBy, "The Korvane version that wrote it.")
        .def("__repr__", [](const PySession& s) {
            return "<korvane.Session " + std::string(s.shown ? "a record on show, " : "no record on show, ") +
                   std::to_string(s.pinned.size()) + " pinned, " + std::to_string(s.references.size()) +
                   " references, saved by Korvane " + s.savedBy + ">";
        });

    m.def("open_session", &openSession, py::arg("path"), R"(Reads a session file (.korvane) whole.

Gives a Session: .shown (the record on show, or None), .pinned (the history's
pinned records, oldest first), .references, .state (the window's settings as a
dict) and .saved_by. Each record of .shown and .pinned is a SessionRecord with
.record, .label, .sequence, .arrived and .source. Raises RejectedFileError for a
file that is not a session, is damaged or comes from a newer Korvane (the
message names both versions), korvane.Error when it does not exist.)");

    // The default lists are created once at registration and shared by all calls, which works
    // because saveSession only iterates over them.
    m.def("save_session", &saveSession, py::arg("path"), py::arg("shown") = py::none(),
          py::arg("pinned") = py::list(), py::arg("references") = py::list(), py::arg("state") = py::none(),
          R"(Writes a session file (.korvane) that the window opens.

shown is a Record or a SessionRecord (or None); pinned a list of them, oldest
first; references a list of Records or References (a Record's name and path are
the file it was loaded from); state the window's settings (a dict, or the JSON
text of one; None keeps none, so the window opens with its own). The name ends
in .korvane. The file is written beside the target and renamed over it when
complete. Raises korvane.Error when it cannot be written, ValueError for another
name, state text that is not JSON or a value JSON does not hold (NaN).)");
}

}  // namespace korvane_py
