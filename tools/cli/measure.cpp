// korvane-cli measure: the window's measurement table for a waveform file, as
// text or as JSON for scripts.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {
namespace {

std::string jsonNumber(const std::optional<double>& v, analysis::Unit unit) {
    if (!v || !std::isfinite(*v)) return "null";
    return console::format(unit == analysis::Unit::Count ? "%.0f" : "%.10g", *v);
}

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
            text += (first ? "\"" : ", \"") + std::string(q.key) + "\": " + jsonNumber(columns[c].m.*(q.field), q.unit);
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
    for (const auto& q : analysis::quantities()) {
        std::printf("%-14s", q.label);
        for (const auto& c : columns) {
            const std::string v = analysis::formatValue(c.m.*(q.field), q.unit, c.unit);
            // Pad by characters, not bytes: the micro sign takes two.
            std::size_t width = 0;
            for (unsigned char ch : v) width += (ch & 0xC0) != 0x80;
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
    Args a = parse(static_cast<int>(rest.size()), rest.data(), 2, {"--channels", "--range"});
    if (a.positional.size() != 1) throw UsageError("measure takes one INPUT");
    const std::string input = a.positional[0];
    std::array<bool, 4> wanted{true, true, true, true};
    if (a.has("--channels")) wanted = parseChannels(a.options["--channels"]);
    std::optional<std::pair<double, double>> range;
    if (a.has("--range")) range = parseTimeRange(a.options["--range"]);

    std::unique_ptr<Dso> record;
    if (json) {
        // stdout carries the object alone, stderr only a failure's line: the
        // reader's console lines are dropped.
        console::Capture quiet;
        record = load(input);
    } else {
        record = load(input);
    }

    std::vector<Column> columns;
    for (std::size_t s = 0; s < record->channelCount(); ++s) {
        const std::string& name = record->ch_list[s];
        const int digit = name.size() >= 3 ? name[2] - '0' : 0;
        if (a.has("--channels") && (digit < 1 || digit > 4 || !wanted[static_cast<std::size_t>(digit - 1)])) continue;
        const int slot = static_cast<int>(s);
        analysis::SampleRange samples{0, record->iWave[s].size()};
        if (range) {
            samples = analysis::samplesBetween(*record, slot, range->first, range->second);
            if (samples.size() == 0) {
                const auto tb = analysis::timeBase(*record, slot);
                throw Failure(console::format("%s: %s has no samples between %g s and %g s (it runs from %g s to %g s)",
                                              input.c_str(), name.c_str(), range->first, range->second, tb.start,
                                              tb.time(static_cast<double>(tb.count) - 1)));
            }
        }
        columns.push_back({name, record->vunit[s], analysis::measure(*record, slot, samples)});
    }
    if (a.has("--channels")) {
        for (int ch = 1; ch <= 4; ++ch) {
            if (!wanted[static_cast<std::size_t>(ch - 1)]) continue;
            const std::string name = "CH" + std::to_string(ch);
            bool found = false;
            for (const auto& c : columns) found = found || c.name == name;
            if (!found) throw Failure(input + ": the file holds no " + name);
        }
    }
    if (json) printJson(columns);
    else printTable(columns);
    return 0;
}

}  // namespace cli
