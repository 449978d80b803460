// korvane.search: the conditions of korvane-cli search on one channel, the
// hits as a numpy structured array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/search.h"
#include "python/records.h"
#include "python/run.h"

namespace korvane_py {

namespace search = analysis::search;

namespace {

// A level as a number in the channel's unit, or a text with one ("800 mV").
std::optional<double> levelOf(const py::object& v, const std::string& unit, const char* what) {
    // None becomes an empty optional, so the caller leaves whatever conditionFrom already set in
    // place.
    if (v.is_none()) return std::nullopt;
    // Only text is parsed, with the channel's unit and the argument's name passed along; a number
    // is taken as it stands.
    if (py::isinstance<py::str>(v)) return search::parseValue(v.cast<std::string>(), unit, what);
    return v.cast<double>();
}

// A time as seconds, or a text ("20ns").
std::optional<double> timeOf(const py::object& v, const char* what) {
    if (v.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(v)) return search::parseSeconds(v.cast<std::string>(), what);
    return v.cast<double>();
}

// The hits' dtype: the row's value under its own name, as the CLI's JSON has it.
py::dtype hitType(const search::ConditionInfo& row) {
    // The order and widths of these fields must mirror Item, because searchOf writes Items
    // straight into the array's memory. A change here needs the same change there.
    py::list fields;
    auto field = [&](const char* name, const char* type) { fields.append(py::make_tuple(name, type)); };
    field("start", "<f8");
    field("end", "<f8");
    field("first", "<u8");
    field("last", "<u8");
    // Eight UCS-4 characters, 32 bytes in all, which is why Item holds char32_t[8].
    field("polarity", "<U8");
    // Only the name of this last field varies with the condition. Its offset stays the same, so
    // one struct serves every row type.
    field(row.value, "<f8");
    return py::dtype::from_args(fields);
}

// One row of the array, as hitType lays it out.
struct Item {
    double start, end;
    std::uint64_t first, last;
    char32_t polarity[8];
    double value;
};
// Four 8-byte fields, 32 bytes of text and one more double make 72 bytes without padding. This
// checks the size only; the order of the fields has to be kept by hand.
static_assert(sizeof(Item) == 8 * 4 + 32 + 8, "the dtype's layout");

// Turns the Python arguments into a Condition first, then runs the search, then copies the hits
// into the array. The Python objects are read before the run and the array is built after it, so
// the search itself works on C++ data alone.
py::array searchOf(const PyWaveform& w, const std::string& key, const py::object& argument, const py::object& level,
                   const py::object& low, const py::object& high, const py::object& hysteresis,
                   const std::optional<std::string>& polarity, const py::object& time,
                   const std::optional<std::pair<double, double>>& range, std::optional<std::size_t> maxHits) {
    // An unknown key is answered with the list of keys from the condition table, so a condition
    // added there shows up in the message by itself.
    const search::ConditionInfo* row = search::conditionNamed(key);
    if (!row) {
        std::string keys;
        for (const auto& r : search::conditions())
            keys += std::string(keys.empty() ? "" : ", ") + r.key;
        throw py::value_error("condition is one of " + keys + ": " + key);
    }
    // This condition matches annotations rather than samples, so it is refused here;
    // decodedMatches below does its matching.
    if (row->kind == search::Kind::Decoded)
        throw py::value_error("the decoded condition searches annotations: korvane.search(korvane.decode(...), \"decoded\", CLASS, text=PATTERN)");
    const std::string unit = w.record->vunit[static_cast<std::size_t>(w.slot)];
    search::Condition c;
    // An InvalidCondition from any step in this block reaches the script as a ValueError with the
    // same text. Other exceptions, such as a failed cast, pass through unchanged.
    try {
        // None leaves the text empty, and a number is passed on as Python prints it, so 0.001
        // becomes "0.001".
        std::string text;
        if (py::isinstance<py::str>(argument)) text = argument.cast<std::string>();
        else if (!argument.is_none()) text = py::str(argument).cast<std::string>();
        c = search::conditionFrom(*row, text);
        // A numeric timeout replaces the time conditionFrom took from the text: 0.001 means one
        // millisecond. A time argument accepted further down is applied later and wins over it.
        if (row->kind == search::Kind::Timeout && !py::isinstance<py::str>(argument) && !argument.is_none())
            c.time = argument.cast<double>();  // seconds as a number
        // An option is refused when it was given and the row's params lack its bit. None always
        // passes, since it means the option was left out.
        auto allowed = [&](const py::object& v, unsigned param, const char* name) {
            if (!v.is_none() && !(row->params & param))
                throw search::InvalidCondition(std::string(name) + " does not apply to " + row->key);
        };
        allowed(level, search::kLevel, "level");
        // low and high share one bit: a condition takes both or neither.
        allowed(low, search::kBand, "low");
        allowed(high, search::kBand, "high");
        allowed(time, search::kTime, "time");
        // Edge conditions accept a polarity even when their row lacks the bit.
        if (polarity && !(row->params & search::kPolarity) && row->kind != search::Kind::Edge)
            throw search::InvalidCondition(std::string("polarity does not apply to ") + row->key);
        // From here on only options that were given overwrite the condition, so what conditionFrom
        // chose stands for the rest.
        if (auto v = levelOf(level, unit, "level")) c.level = v;
        if (auto v = levelOf(low, unit, "low")) c.low = v;
        if (auto v = levelOf(high, unit, "high")) c.high = v;
        if (auto v = levelOf(hysteresis, unit, "hysteresis")) c.hysteresis = v;
        if (auto v = timeOf(time, "time")) c.time = *v;
        if (polarity) c.polarity = search::parsePolarity(*polarity, "polarity");
        // Comes last because it has to see the condition with every override applied.
        search::check(c);
    } catch (const search::InvalidCondition& e) {
        throw py::value_error(e.what());
    }
    search::Options options;
    if (maxHits) options.maxHits = *maxHits;
    search::Result result;
    // The search reads this flag through options.stop and runInterruptible gets its address too,
    // so it must exist before the run and outlast it.
    std::atomic<bool> cancel{false};
    options.stop = &cancel;
    runInterruptible(
        [&] {
            options.samples = analysis::samplesFor(*w.record, w.slot, w.origin, range);
            result = search::find(*w.record, w.slot, c, options);
        },
        &cancel);

    const py::dtype type = hitType(*row);
    py::array out(type, py::array::ShapeContainer{static_cast<py::ssize_t>(result.hits.size())});
    // Guards the cast below. The static_assert covers the struct, this covers the dtype numpy
    // built; with another row size the writes would land in the wrong fields.
    if (out.itemsize() != static_cast<py::ssize_t>(sizeof(Item))) throw std::logic_error("hit layout");
    auto* items = static_cast<Item*>(out.mutable_data());
    for (std::size_t i = 0; i < result.hits.size(); ++i) {
        const search::Hit& h = result.hits[i];
        Item& it = items[i];
        it.start = h.start;
        it.end = h.end;
        it.first = h.first;
        it.last = h.last;
        // Names shorter than eight characters need the zero padding, which numpy takes as the end
        // of the text. An eight-letter name such as "negative" fills the field and has no
        // terminator.
        std::memset(it.polarity, 0, sizeof it.polarity);
        const char* name = search::polarityName(h.polarity, row->kind);
        for (std::size_t k = 0; k < 8 && name[k]; ++k) it.polarity[k] = static_cast<char32_t>(name[k]);
        it.value = h.value;
    }
    return out;
}

// Which annotations the decoded condition keeps, by their classes and texts
// as korvane.decode gives them: the same match as korvane-cli search --decoded.
py::array_t<bool> decodedMatches(const std::string& cls, const std::string& text, const std::vector<std::string>& classes,
                                 const std::vector<std::string>& texts) {
    // Classes and texts are paired by index, so a shorter texts list would be read past its end in
    // the loop.
    if (classes.size() != texts.size()) throw py::value_error("annotations: as many classes as texts");
    // The condition table must keep a row under this key, as the pointer is used directly.
    search::Condition c = search::conditionFrom(*search::conditionNamed("decoded"), cls);
    c.text = text;
    py::array_t<bool> out(static_cast<py::ssize_t>(classes.size()));
    bool* keep = out.mutable_data();
    // Each annotation is tried alone, with zeros for its other fields and its text as the only
    // one. The result is a mask in the order of the input.
    for (std::size_t i = 0; i < classes.size(); ++i)
        keep[i] = search::annotationHit(c, {0, 0, 0, 0, classes[i], {texts[i]}}).has_value();
    return out;
}

}  // namespace

// Everything after argument is keyword-only, so options can be added or reordered without changing
// what existing calls mean.
void registerSearch(py::module_& m) {
    m.def("_decoded_matches", &decodedMatches, py::arg("cls"), py::arg("text"), py::arg("classes"), py::arg("texts"));
    m.def("search", &searchOf, py::arg("waveform"), py::arg("condition"), py::arg("argument") = py::none(),
          py::kw_only(), py::arg("level") = py::none(), py::arg("low") = py::none(), py::arg("high") = py::none(),
          py::arg("hysteresis") = py::none(), py::arg("polarity") = py::none(), py::arg("time") = py::none(),
          py::arg("range") = py::none(), py::arg("max") = py::none(),
          R"(The hits of one condition on a channel, as `korvane-cli search --json` finds them.

condition and argument: "edge", "rising" | "falling" | "either"; "pulse", "<20ns" | ">1us" |
"20ns:50ns"; "glitch", "<20ns"; "runt", "positive" | "negative" | "either"; "window",
"leaving" | "entering" (with low, high and time); "timeout", "1ms" (or seconds).
level, low, high, hysteresis: in the channel's unit (a number, or text such as "800 mV");
without a level the channel's 50 % state level with its 10-90 % band, a level without a
hysteresis a band of four noise deviations. polarity: "positive" | "negative" | "either".
time: seconds or text. range=(t0, t1) in seconds; max: stop after that many hits.

Returns a numpy structured array, one row per hit: start and end (seconds), first and last
(sample indices), polarity (text) and the value that matched under its own name (width,
peak, duration or level). Off the GIL, on every core; Ctrl-C stops it.)");
}

}  // namespace korvane_py
