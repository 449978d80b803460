// History: the engine's history of records for scripts. Records are kept
// whole (no copy of their samples) within a memory budget; the oldest
// unpinned ones roll off first, pinned ones never do.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analysis/history.h"
#include "files/session.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace {

// One entry as a script sees it: a snapshot taken when asked for.
struct PyHistoryEntry {
    // The key for lookups from a script: entry, pin, unpin, set_label and the `in` test take this
    // number, not a position in the entries list.
    long sequence = 0;
    double arrived = 0;  // seconds since the epoch (UTC)
    std::string source;
    PyRecord record;
    bool pinned = false;
    std::string label;
};

// Pairs the engine's History with sources_, a map from sequence number to what the engine's entry
// has no place for. Calls that can drop entries (add, unpin, setBudget) pass the dropped ones to
// forget(), so the map holds nothing for a record that has rolled off. A new method that can drop
// entries must do the same.
class PyHistory {
public:
    // Only a missing budget (None) picks the default; a budget of 0 is taken as the number it is.
    explicit PyHistory(std::optional<std::uint64_t> budget)
        : history_(budget ? *budget : History::defaultBudget()) {}

    // Stores the record, then reads the entry back for its sequence number, which History gives
    // out. Reading entries().back() relies on the newest entry never being dropped, even when it
    // alone exceeds the budget.
    PyHistoryEntry add(const PyRecord& r, std::optional<std::string> source) {
        HistoryEntry e;
        // The time of this call, so a record loaded from an old file counts as arriving now.
        e.arrived = std::chrono::system_clock::now();
        // A record captured names its resource as its origin; a loaded one its file.
        const bool captured = !r.source.resource.empty() && r.origin == r.source.resource;
        e.kind = captured ? HistoryEntry::Source::Instrument : HistoryEntry::Source::File;
        // A source given by the script replaces only the entry's text; the record's own origin
        // goes into sources_ unchanged.
        e.source = source ? *source : r.origin;
        e.record = r.record;
        // Adding may push older entries out, so their sources go before the new one is stored.
        forget(history_.add(std::move(e)));
        const HistoryEntry& added = history_.entries().back();
        sources_[added.sequence] = {r.source, r.origin};
        return entryOf(added);
    }

    // Builds a new list of snapshots on each call: a pin or label set later does not show in
    // entries a script already holds.
    py::list entries() const {
        py::list out;
        for (const HistoryEntry& e : history_.entries()) out.append(entryOf(e));
        return out;
    }
    PyHistoryEntry entry(long sequence) const { return entryOf(held(sequence)); }
    bool contains(long sequence) const { return history_.find(sequence) != nullptr; }
    std::size_t size() const { return history_.size(); }

    // Without a label the entry keeps the one it has; an empty string replaces it with an empty
    // one.
    void pin(long sequence, std::optional<std::string> label) {
        // Called only for its KeyError when the number is not held; the returned entry is not
        // used.
        held(sequence);
        history_.setPinned(sequence, true);
        if (label) history_.setLabel(sequence, *label);
    }
    void unpin(long sequence) {
        held(sequence);
        // The entry just unpinned can itself be dropped by the setBudget below, so its number may
        // raise KeyError right after this call.
        history_.setPinned(sequence, false);
        // Unpinned, it may be over the budget now.
        forget(history_.setBudget(history_.budget()));
    }
    void setLabel(long sequence, const std::string& label) {
        held(sequence);
        history_.setLabel(sequence, label);
    }

    std::uint64_t bytes() const { return history_.bytes(); }
    std::uint64_t budget() const { return history_.budget(); }
    void setBudget(std::uint64_t bytes) { forget(history_.setBudget(bytes)); }

    // The newest on show, the pinned ones (oldest first), each with its label,
    // sequence and arrival: a session the window opens.
    void saveSession(const Path& file) const {
        // Checked first, so a name that is refused raises before any record is gathered or
        // written.
        requireSessionName(file);
        files::Session s;
        // Joins an entry with its stored instrument source. The origin written is the entry's
        // source text, so a source= given to add is what the session shows.
        auto recordOf = [&](const HistoryEntry& e) {
            const auto it = sources_.find(e.sequence);
            files::SessionRecord r;
            r.record = e.record;
            if (it != sources_.end()) r.source = it->second.first;
            r.origin = e.source;
            r.label = e.label;
            r.sequence = e.sequence;
            // Cut to whole milliseconds, not rounded: 1.2399 s becomes 1239.
            r.arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(e.arrived.time_since_epoch()).count();
            return r;
        };
        // The newest entry is shown whether pinned or not; if it is pinned it is also in s.pinned,
        // under the same sequence. An empty history leaves both unset.
        if (!history_.entries().empty()) s.shown = recordOf(history_.entries().back());
        for (const HistoryEntry& e : history_.entries())
            if (e.pinned) s.pinned.push_back(recordOf(e));
        const std::string path = file.string();
        runInterruptible([&] { files::saveSession(path, s); });
    }

private:
    // Turns a failed lookup into Python's KeyError. The reference points into the history, so use
    // it before any call that may drop entries.
    const HistoryEntry& held(long sequence) const {
        const HistoryEntry* e = history_.find(sequence);
        if (!e) throw py::key_error("no record " + std::to_string(sequence) + " in the history");
        return *e;
    }
    // Makes the script's snapshot. An entry without a sources_ item gets an empty instrument
    // source, and its source text serves as the record's origin.
    PyHistoryEntry entryOf(const HistoryEntry& e) const {
        PyHistoryEntry out;
        out.sequence = e.sequence;
        out.arrived = std::chrono::duration<double>(e.arrived.time_since_epoch()).count();
        out.source = e.source;
        const auto it = sources_.find(e.sequence);
        out.record = {e.record, it == sources_.end() ? hdf5file::Source{} : it->second.first,
                      it == sources_.end() ? e.source : it->second.second};
        out.pinned = e.pinned;
        out.label = e.label;
        return out;
    }
    // Takes the list that History returns from add and setBudget; a number with no item in the map
    // is simply passed over.
    void forget(const std::vector<HistoryEntry>& dropped) {
        for (const HistoryEntry& e : dropped) sources_.erase(e.sequence);
    }

    History history_;
    // The instrument each record came from and its origin, as the script handed them in.
    std::map<long, std::pair<hdf5file::Source, std::string>> sources_;
};

// Passing the UTC zone makes the datetime aware; without it fromtimestamp would give a naive local
// time. For example 0.5 gives 1970-01-01 00:00:00.500000+00:00.
py::object utcTime(double seconds) {
    py::module_ datetime = py::module_::import("datetime");
    return datetime.attr("datetime").attr("fromtimestamp")(seconds, datetime.attr("timezone").attr("utc"));
}

}  // namespace

void registerHistory(py::module_& m) {
    // Registered before History so that the signatures pybind11 writes for add and __getitem__ can
    // name this type. The fields are read-only because it is a snapshot: changes go through
    // History's pin, unpin and set_label.
    py::class_<PyHistoryEntry>(m, "HistoryEntry", "One record of a History, as it was when asked for.")
        .def_readonly("sequence", &PyHistoryEntry::sequence, "Its number: 1, 2, ... in order of arrival, never reused.")
        .def_property_readonly("arrived", [](const PyHistoryEntry& e) { return utcTime(e.arrived); },
                               "When it arrived (a timezone-aware datetime in UTC).")
        .def_readonly("source", &PyHistoryEntry::source, "Where it came from: the instrument, or the file's path.")
        .def_readonly("record", &PyHistoryEntry::record, "The record.")
        .def_readonly("pinned", &PyHistoryEntry::pinned, "A pinned record never rolls off.")
        .def_readonly("label", &PyHistoryEntry::label, "Free text.")
        .def("__repr__", [](const PyHistoryEntry& e) {
            // Gives, for a pinned entry 3 labelled ref, <korvane.HistoryEntry 3 from scope.h5,
            // pinned, "ref">; the pin mark and the label are left out when not set.
            return "<korvane.HistoryEntry " + std::to_string(e.sequence) + " from " + e.source +
                   (e.pinned ? ", pinned" : "") + (e.label.empty() ? "" : ", \"" + e.label + "\"") + ">";
        });
    py::class_<PyHistory>(m, "History", R"(Records kept in order of arrival within a memory budget.

When the records held pass the budget the oldest unpinned ones are dropped;
pinned ones never are, nor the newest. Records are shared, not copied.
budget: bytes (default: a quarter of the machine's memory, at most what is free).)")
        .def(py::init<std::optional<std::uint64_t>>(), py::arg("budget") = py::none())
        .def("add", &PyHistory::add, py::arg("record"), py::arg("source") = py::none(),
             "Adds a record (source: what to call where it came from; default its file or resource). Returns its entry.")
        .def_property_readonly("entries", &PyHistory::entries, "The entries held, oldest first.")
        .def("__getitem__", &PyHistory::entry, py::arg("sequence"), "The entry of that sequence number (KeyError when not held).")
        .def("__contains__", &PyHistory::contains, py::arg("sequence"))
        .def("__len__", &PyHistory::size)
        .def("pin", &PyHistory::pin, py::arg("sequence"), py::arg("label") = py::none(),
             "Pins an entry (and sets its label when given): it never rolls off.")
        .def("unpin", &PyHistory::unpin, py::arg("sequence"), "Lets an entry roll off again.")
        .def("set_label", &PyHistory::setLabel, py::arg("sequence"), py::arg("label"))
        .def("save_session", &PyHistory::saveSession, py::arg("path"),
             R"(Writes a session file (.korvane) that the window opens: the newest record on
show, the pinned ones with their labels, each with its sequence and arrival.)")
        .def_property_readonly("bytes", &PyHistory::bytes, "What the records held take in memory.")
        .def_property("budget", &PyHistory::budget, &PyHistory::setBudget,
                      "The budget in bytes; a smaller one drops entries at once.")
        .def("__repr__", [](const PyHistory& h) {
            return "<korvane.History of " + std::to_string(h.size()) + " records, " + std::to_string(h.bytes()) +
                   " of " + std::to_string(h.budget()) + " bytes>";
        });
}

}  // namespace korvane_py
