// korvane-cli spectrum: the magnitude spectrum of one channel of a waveform file as CSV.
#include <cmath>
#include <new>
#include <cstdio>
#include <cstdlib>

#include "analysis/channel_values.h"
#include "analysis/spectrum.h"
#include "driver/console.h"
#include "driver/job.h"
#include "driver/wavefile_io.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

// Decimals that resolve one bin and no more.
int decimalsFor(double binWidth) {
    if (!(binWidth > 0)) return 0;
    return std::max(0, std::min(9, static_cast<int>(std::ceil(-std::log10(binWidth))) + 1));
}

// How the frequencies of a spectrum are written. Fixed decimals that resolve
// one bin; where those cannot (bins below a nano-hertz) or would run to more
// than 15 digits, significant digits enough to tell the bins apart.
struct FrequencyFormat {
    bool fixed = true;
    int digits = 0;

    explicit FrequencyFormat(const spectrum::Spectrum& s) {
        const double top = s.frequency(s.values.empty() ? 0 : s.values.size() - 1);
        if (s.binWidth >= 1e-9 && top < 1e15) {
            digits = decimalsFor(s.binWidth);
        } else {
            fixed = false;
            digits = static_cast<int>(std::ceil(std::log10(static_cast<double>(std::max<std::size_t>(s.values.size(), 2))))) + 2;
        }
    }
    std::string text(double f) const { return console::format(fixed ? "%.*f" : "%.*g", digits, f); }
};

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
        const FrequencyFormat format(s);
        std::string line;
        char cell[64];
        // snprintf returns the length it wanted: a longer cell is formatted
        // again in full, never copied past what was written.
        auto append = [&](const char* pattern, auto... values) {
            const int n = std::snprintf(cell, sizeof cell, pattern, values...);
            if (n < 0) throw Failure(file + ": a value could not be formatted");
            if (static_cast<std::size_t>(n) < sizeof cell)
                line.append(cell, static_cast<std::size_t>(n));
            else
                line += console::format(pattern, values...);
        };
        for (std::size_t k = 0; k < s.values.size(); ++k) {
            line.clear();
            append(format.fixed ? "%.*f" : "%.*g", format.digits, s.frequency(k));
            for (const auto& c : columns) append(",%.3f", double(c.s->values[k]));
            line += '\n';
            buffer.put(line);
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

int spectrumOf(Args& a, const std::string& input, const std::string& output, int channel,
               const std::optional<std::pair<double, double>>& times, spectrum::Options options);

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
    requireExtension("spectrum", output, {".csv"});
    StopOnSignal interrupt;
    try {
        return spectrumOf(a, input, output, channel, times, options);
    } catch (const job::Stopped&) {
        throw Failure(output + ": spectrum stopped by " + StopOnSignal::cause() + "; nothing was written");
    }
}

int spectrumOf(Args& a, const std::string& input, const std::string& output, int channel,
               const std::optional<std::pair<double, double>>& times, spectrum::Options options) {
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
    // Fewer samples than the smallest transform resolve nothing: a window
    // over them is all edge.
    if (range.count < spectrum::kMinSize)
        throw Failure(console::format("%s: %s has %zu sample%s%s; a spectrum needs at least %zu", input.c_str(),
                                      name.c_str(), range.count, range.count == 1 ? "" : "s",
                                      times ? console::format(" between %g and %g s", times->first, times->second).c_str() : "",
                                      spectrum::kMinSize));
    try {
        s = source.compute(range, options);
    } catch (const std::bad_alloc&) {
        throw;  // said in words by main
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
    console::line(console::format("%s peak: %s Hz, %.2f %s", name.c_str(), FrequencyFormat(s).text(peak.frequency).c_str(),
                                  peak.level, levelUnit(unit).c_str()));
    console::line("RBW: " + spectrum::frequencyText(s.rbw));
    if (refRecord) {
        const auto refPeak = spectrum::findPeak(r);
        console::line(console::format("REF %s peak: %s Hz, %.2f %s", name.c_str(),
                                      FrequencyFormat(r).text(refPeak.frequency).c_str(), refPeak.level, levelUnit(unit).c_str()));
    }
    return 0;
}

}  // namespace cli
