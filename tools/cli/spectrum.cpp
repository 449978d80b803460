// korvane-cli spectrum: the magnitude spectrum of one channel of a waveform file as CSV.
#include <cmath>
#include <new>

#include "analysis/channel_values.h"
#include "analysis/spectrum.h"
#include "driver/console.h"
#include "driver/job.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

// The source of a spectrum: a slot of a record, or values (a math channel or
// a reference taken onto another sample period).
struct Source {
    // Not owned: it points into the Dso that spectrumOf holds, which has to outlive this Source.
    // It stays null in a Source built from values alone, such as the reference, so isValues must
    // be true there before a method is called.
    const Record* record = nullptr;
    int slot = 0;
    ValueChannel values;
    bool isValues = false;

    double dt() const { return isValues ? values.dt : record->dt[static_cast<std::size_t>(slot)]; }
    // Without times the range covers the whole source. isValues has to be settled before the call,
    // since it decides which data the positions count in; compute must then see the same setting.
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

int spectrumOf(Args& a, const std::string& input, const std::string& output, const std::string& channel,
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
    std::string channel;
    if (a.has("--channel")) {
        if (a.has("--math")) throw UsageError("--channel and --math both choose what to analyse: give one");
        channel = a.options["--channel"];
        if (channel.empty()) throw UsageError("--channel needs a channel's number or name");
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

int spectrumOf(Args& a, const std::string& input, const std::string& output, const std::string& channel,
               const std::optional<std::pair<double, double>>& times, spectrum::Options options) {
    auto dso = load(input);
    Source source;
    source.record = dso.get();
    if (!channel.empty()) source.slot = analogSlotOf(*dso, channel, input, "a spectrum");
    else if (dso->channelCount() == 0 && !a.has("--math")) throw Failure(input + ": the file holds no analog channel for a spectrum");
    std::string name = dso->ch_list[static_cast<std::size_t>(source.slot)];
    // The channel's own unit: a current probe's channel in A reads in dB re 1 A.
    const std::string& slotUnit = dso->vunit[static_cast<std::size_t>(source.slot)];
    std::string unit = slotUnit.empty() ? "V" : slotUnit;
    if (a.has("--math")) {
        source.values = computeMath(*dso, a.options["--math"]);
        source.isValues = true;
        name = source.values.expression;
        unit = source.values.unit;
    }
    auto range = source.range(times);
    spectrum::checkSampleCount(range.count, input, name, times);

    // The reference's same channel (or the same expression over it), taken onto
    // this record's sample period so that both spectra share their bins.
    std::unique_ptr<Record> refRecord;
    Source reference;
    const std::string refFile = a.has("--reference") ? a.options["--reference"] : "";
    spectrum::SampleRange refRange;
    if (a.has("--reference")) {
        refRecord = load(refFile);
        ValueChannel values;
        if (a.has("--math")) {
            values = computeMath(*refRecord, a.options["--math"]);
        } else {
            const int slot = analogSlotOf(*refRecord, name, refFile, "a spectrum", "reference");
            values = analysis::slotValues(*refRecord, slot);
        }
        // Only what is analysed is taken onto the record's period: the --range
        // of times, or else as long a span as the record's from the
        // reference's start (a slow reference against a fast record would
        // otherwise become billions of samples).
        const double dt = source.dt(), span = values.dt * static_cast<double>(values.size() - 1);
        const auto all = values.size() && dt > 0 ? static_cast<std::size_t>(std::floor(span / dt + 1e-9)) + 1 : 0;
        std::size_t first = 0, count = std::min(all, range.count);
        if (times && all) {
            // On the grid from the reference's first sample, as the whole would be.
            const double from = std::ceil((times->first - values.t0) / dt - 1e-9);
            const double to = std::floor((times->second - values.t0) / dt + 1e-9);
            first = from > 0 ? static_cast<std::size_t>(std::min(from, static_cast<double>(all))) : 0;
            const std::size_t last = to < 0 ? 0 : static_cast<std::size_t>(std::min(to + 1, static_cast<double>(all)));
            count = last > first ? last - first : 0;
        }
        reference.values = analysis::resample(analysis::view(values), values.t0 + static_cast<double>(first) * dt, dt, count);
        reference.isValues = true;
        refRange = reference.range(times);
        if (refRange.count == 0)
            throw Failure(refFile + ": the reference's " + name + " has no samples" +
                          (times ? console::format(" between %g and %g s", times->first, times->second) : ""));
    }

    spectrum::Spectrum s, r;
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
    const std::string levels = " (" + spectrum::levelUnit(unit) + ")";
    std::vector<spectrum::CsvColumn> columns{{name + levels, &s}};
    if (refRecord) columns.push_back({"REF " + name + levels, &r});
    spectrum::writeCsv(columns, output);
    console::line(spectrum::peakLine(s, name, unit));
    console::line("RBW: " + spectrum::frequencyText(s.rbw));
    if (refRecord) console::line(spectrum::peakLine(r, "REF " + name, unit));
    return 0;
}

}  // namespace cli
