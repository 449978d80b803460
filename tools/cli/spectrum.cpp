// korvane-cli spectrum: the magnitude spectrum of one channel of a waveform file as CSV.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analysis/channel_values.h"
#include "analysis/spectrum.h"
#include "driver/console.h"
#include "driver/wavefile_io.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

// Decimals that resolve one bin and no more.
int decimalsFor(double binWidth) {
    if (!(binWidth > 0)) return 0;
    return std::max(0, std::min(9, static_cast<int>(std::ceil(-std::log10(binWidth))) + 1));
}

// One column per spectrum (all of the same bins), headed "<name> (<unit>)".
struct Column {
    std::string heading;
    const spectrum::Spectrum* s;
};

void writeSpectrumCsv(const std::vector<Column>& columns, const std::string& file) {
    const spectrum::Spectrum& s = *columns[0].s;
    wavefile::ReplacingFile out(file);
    {
        wavefile::OutBuffer buffer(out);
        std::string header = "Frequency (Hz)";
        for (const auto& c : columns) header += "," + c.heading;
        buffer.put(header + "\n");
        const int decimals = decimalsFor(s.binWidth);
        char line[160];
        for (std::size_t k = 0; k < s.values.size(); ++k) {
            int n = std::snprintf(line, sizeof line, "%.*f", decimals, s.frequency(k));
            for (const auto& c : columns) n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ",%.3f",
                                                             double(c.s->values[k]));
            line[n++] = '\n';
            buffer.put(std::string_view(line, static_cast<std::size_t>(n)));
        }
        buffer.flush();
    }
    out.commit();
}

// Levels of a channel in volts are dBV; of any other unit, dB relative to 1 of it.
std::string levelUnit(const std::string& unit) { return unit == "V" ? "dBV" : "dB re 1 " + unit; }

// The source of a spectrum: a slot of a record, or values (a math channel or
// a reference taken onto another sample period).
struct Source {
    const Record* record = nullptr;
    int slot = 0;
    ValueChannel values;
    bool isValues = false;

    double dt() const { return isValues ? values.dt : record->dt[static_cast<std::size_t>(slot)]; }
    spectrum::SampleRange range(const std::optional<std::pair<double, double>>& times) const {
        if (isValues)
            return times ? spectrum::rangeOfTimes(analysis::view(values), times->first, times->second)
                         : spectrum::SampleRange{0, values.size()};
        return times ? spectrum::rangeOfTimes(*record, slot, times->first, times->second)
                     : spectrum::wholeSlot(*record, slot);
    }
    spectrum::Spectrum compute(spectrum::SampleRange r, const spectrum::Options& options) const {
        return isValues ? spectrum::compute(analysis::view(values), r, options)
                        : spectrum::compute(*record, slot, r, options);
    }
};

}  // namespace

int cmdSpectrum(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--channel", "--window", "--size", "--range", "--math", "--reference"});
    if (a.positional.size() != 2) throw UsageError("spectrum takes INPUT OUTPUT.csv");
    spectrum::Options options;
    if (a.has("--window")) {
        auto w = spectrum::windowByName(a.options["--window"]);
        if (!w) throw UsageError("--window is rect, hann, blackman-harris or flattop: " + a.options["--window"]);
        options.window = *w;
    }
    if (a.has("--size")) {
        const int size = toInt(a.options["--size"], "--size");
        if (size < static_cast<int>(spectrum::kMinSize) || size > static_cast<int>(spectrum::kMaxSize))
            throw UsageError(console::format("--size must lie between %zu and %zu", spectrum::kMinSize, spectrum::kMaxSize));
        options.size = static_cast<std::size_t>(size);
    }
    int channel = 0;
    if (a.has("--channel")) {
        if (a.has("--math")) throw UsageError("--channel and --math both choose what to analyse: give one");
        channel = toInt(a.options["--channel"], "--channel");
        if (channel < 1 || channel > 4) throw UsageError("--channel is 1 to 4: " + a.options["--channel"]);
    }
    std::optional<std::pair<double, double>> times;
    if (a.has("--range")) times = parseTimeRange(a.options["--range"]);

    const std::string input = a.positional[0], output = a.positional[1];
    auto dso = load(input);
    Source source;
    source.record = dso.get();
    if (channel != 0) {
        const std::string name = "CH" + std::to_string(channel);
        source.slot = -1;
        for (std::size_t s = 0; s < dso->channelCount(); ++s)
            if (dso->ch_list[s] == name) source.slot = static_cast<int>(s);
        if (source.slot < 0) throw Failure(input + ": the file holds no " + name);
    }
    std::string name = dso->ch_list[static_cast<std::size_t>(source.slot)];
    std::string unit = "V";
    if (a.has("--math")) {
        source.values = computeMath(*dso, a.options["--math"]);
        source.isValues = true;
        name = source.values.expression;
        unit = source.values.unit;
    }
    auto range = source.range(times);
    if (range.count == 0)
        throw Failure(input + ": " + name + " has no samples" +
                      (times ? console::format(" between %g and %g s", times->first, times->second) : ""));

    // The reference's same channel (or the same expression over it), taken onto
    // this record's sample period so that both spectra share their bins.
    std::unique_ptr<Dso> refRecord;
    Source reference;
    const std::string refFile = a.has("--reference") ? a.options["--reference"] : "";
    spectrum::SampleRange refRange;
    if (a.has("--reference")) {
        refRecord = load(refFile);
        ValueChannel values;
        if (a.has("--math")) {
            values = computeMath(*refRecord, a.options["--math"]);
        } else {
            int slot = -1;
            for (std::size_t s = 0; s < refRecord->channelCount(); ++s)
                if (refRecord->ch_list[s] == name) slot = static_cast<int>(s);
            if (slot < 0) throw Failure(refFile + ": the reference holds no " + name);
            values = analysis::slotValues(*refRecord, slot);
        }
        const double dt = source.dt(), span = values.dt * static_cast<double>(values.size() - 1);
        const auto count = values.size() && dt > 0 ? static_cast<std::size_t>(std::floor(span / dt + 1e-9)) + 1 : 0;
        reference.values = analysis::resample(analysis::view(values), values.t0, dt, count);
        reference.isValues = true;
        refRange = reference.range(times);
        if (refRange.count == 0)
            throw Failure(refFile + ": the reference's " + name + " has no samples" +
                          (times ? console::format(" between %g and %g s", times->first, times->second) : ""));
    }

    spectrum::Spectrum s, r;
    try {
        s = source.compute(range, options);
    } catch (const std::exception& e) {
        throw Failure(input + ": " + e.what());
    }
    if (refRecord) {
        try {
            r = reference.compute(refRange, options);
            // A shorter one is transformed at a smaller size: both at that one.
            if (r.fftSize != s.fftSize) {
                options.size = std::min(r.fftSize, s.fftSize);
                s = source.compute(range, options);
                r = reference.compute(refRange, options);
            }
        } catch (const std::exception& e) {
            throw Failure(refFile + ": " + e.what());
        }
    }
    std::vector<Column> columns{{name + " (" + levelUnit(unit) + ")", &s}};
    if (refRecord) columns.push_back({"REF " + name + " (" + levelUnit(unit) + ")", &r});
    writeSpectrumCsv(columns, output);
    const auto peak = spectrum::findPeak(s);
    console::line(console::format("%s peak: %.*f Hz, %.2f %s", name.c_str(), decimalsFor(s.binWidth), peak.frequency,
                                  peak.level, levelUnit(unit).c_str()));
    if (refRecord) {
        const auto refPeak = spectrum::findPeak(r);
        console::line(console::format("REF %s peak: %.*f Hz, %.2f %s", name.c_str(), decimalsFor(r.binWidth),
                                      refPeak.frequency, refPeak.level, levelUnit(unit).c_str()));
    }
    return 0;
}

}  // namespace cli
