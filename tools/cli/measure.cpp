// korvane-cli measure: the window's measurement table for a waveform file, as
// text or as JSON for scripts.
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {
namespace {

// Measures the channels of a waveform file, and on request a math channel and a reference file's
// channels, and prints the results as a table or as one JSON object. cmdMeasure loads the files
// first, then gathers one Column per signal in the order record, math, reference; both printers
// walk that list against analysis::quantities(). Printing waits until the last column is measured,
// so a failed measurement leaves no partial table or object.
std::string jsonNumber(const std::optional<double>& v, analysis::Unit unit) {
    if (!v) return "null";
    // Counts are whole numbers and print without decimals; other units get ten significant digits.
    return console::format(unit == analysis::Unit::Count ? "%.0f" : "%.10g", *v);
}

// One measured signal. The unit is used by the table only, since the JSON holds bare numbers.
struct Column {
    std::string name, unit;
    analysis::Measurements m;
};

void printJson(const std::vector<Column>& columns) {
    std::string text = "{";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        text += c ? ",\n " : "";
        text += jsonString(columns[c].name) + ": {";
        bool first = true;
        for (const auto& q : analysis::quantities()) {
            text += (first ? "\"" : ", \"") + std::string(q.key) + "\": " + jsonNumber(analysis::reported(columns[c].m, q), q.unit);
            first = false;
        }
        text += "}";
    }
    text += "}\n";
    std::fputs(text.c_str(), stdout);
}

void printTable(const std::vector<Column>& columns) {
    std::printf("%-14s", "");
    for (const auto& c : columns) std::printf("  %14s", c.name.c_str());
    std::printf("\n");
    // Quantities are the rows and signals the columns, so each row visits the whole list.
    for (const auto& q : analysis::quantities()) {
        std::printf("%-14s", q.label);
        for (const auto& c : columns) {
            const std::string v = analysis::formatValue(c.m.*(q.field), q.unit, c.unit);
            // Pad by characters, not bytes: the micro sign takes two.
            std::size_t width = 0;
            // Counts the bytes that do not continue a UTF-8 character, those not of the form
            // 10xxxxxx: "5 µs" has five bytes but width 4, so it gets 10 spaces.
            for (unsigned char ch : v) width += (ch & 0xC0) != 0x80;
            // The comparison comes first because width is unsigned: for a text longer than 14, the
            // subtraction would wrap round instead of giving no padding.
            std::printf("  %*s%s", static_cast<int>(14 > width ? 14 - width : 0), "", v.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace

int cmdMeasure(int argc, char** argv) {
    // --json is a flag; the shared parser knows only options with a value.
    std::vector<char*> rest;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        if (i >= 2 && std::string(argv[i]) == "--json") json = true;
        else rest.push_back(argv[i]);
    }
    Args a = parse(static_cast<int>(rest.size()), rest.data(), 2, {"--channels", "--range", "--math", "--reference"});
    if (a.positional.size() != 1) throw UsageError("measure takes one INPUT");
    const std::string input = a.positional[0];
    std::vector<std::string> wanted;
    if (a.has("--channels")) wanted = channelList(a.options["--channels"]);
    std::optional<std::pair<double, double>> range;
    if (a.has("--range")) range = parseTimeRange(a.options["--range"]);

    // stdout carries the JSON object alone, stderr only a failure's line: the
    // readers' console lines are dropped.
    auto quietLoad = [&](const std::string& file) {
        if (!json) return load(file);
        console::Capture quiet;
        return load(file);
    };
    std::unique_ptr<Record> record = quietLoad(input);
    std::unique_ptr<Record> reference;
    if (a.has("--reference")) reference = quietLoad(a.options["--reference"]);

    // The wanted channels of a record, analog slots then logic channels in
    // order: all of them, or those --channels names (every one must be in the
    // record, a reference's may be missing).
    struct Wanted {
        std::vector<bool> analog, logic;
    };
    auto wantedChannels = [&](const Record& r, const std::string& file, bool required) {
        Wanted take{std::vector<bool>(r.channelCount(), wanted.empty()), std::vector<bool>(r.logic.count(), wanted.empty())};
        for (const auto& text : wanted) {
            if (!required && !findChannel(r, text)) continue;
            const ChannelChoice c = channelOf(r, text, file);
            (c.logic ? take.logic : take.analog)[static_cast<std::size_t>(c.index)] = true;
        }
        return take;
    };
    // Every wanted channel of a record, as columns named prefix + channel.
    std::vector<Column> columns;
    auto addChannels = [&](const Record& r, const std::string& file, const std::string& prefix, bool required) {
        const Wanted take = wantedChannels(r, file, required);
        for (std::size_t s = 0; s < r.channelCount(); ++s) {
            if (!take.analog[s]) continue;
            const int slot = static_cast<int>(s);
            const analysis::SampleRange samples = analysis::samplesFor(r, slot, file, range);
            columns.push_back({prefix + r.ch_list[s], r.vunit[s], analysis::measure(r, slot, samples)});
        }
        // Logic channels: their edges, frequency, duty and widths.
        for (std::size_t k = 0; k < r.logic.count(); ++k) {
            if (!take.logic[k]) continue;
            const int channel = static_cast<int>(k);
            const analysis::SampleRange samples = analysis::logicSamplesFor(r, channel, file, range);
            columns.push_back({prefix + r.logic.names[k], "", analysis::measureLogic(r, channel, samples)});
        }
    };
    addChannels(*record, input, "", true);
    if (a.has("--math")) {
        const ValueChannel m = computeMath(*record, a.options["--math"]);
        const auto view = analysis::view(m);
        const analysis::SampleRange samples = analysis::samplesFor(view, m.expression, input, range);
        columns.push_back({m.expression, m.unit, analysis::measure(view, samples)});
    }
    if (reference) addChannels(*reference, a.options["--reference"], "REF ", false);
    if (json) printJson(columns);
    else printTable(columns);
    return 0;
}

}  // namespace cli
