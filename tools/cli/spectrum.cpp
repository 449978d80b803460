// korvane-cli spectrum: the magnitude spectrum of one channel of a waveform file as CSV.
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

void writeSpectrumCsv(const spectrum::Spectrum& s, const std::string& channel, const std::string& file) {
    wavefile::ReplacingFile out(file);
    {
        wavefile::OutBuffer buffer(out);
        buffer.put("Frequency (Hz)," + channel + " (dBV)\n");
        const int decimals = decimalsFor(s.binWidth);
        char line[96];
        for (std::size_t k = 0; k < s.values.size(); ++k) {
            const int n = std::snprintf(line, sizeof line, "%.*f,%.3f\n", decimals, s.frequency(k), double(s.values[k]));
            buffer.put(std::string_view(line, static_cast<std::size_t>(n)));
        }
        buffer.flush();
    }
    out.commit();
}

}  // namespace

int cmdSpectrum(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--channel", "--window", "--size", "--range"});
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
        channel = toInt(a.options["--channel"], "--channel");
        if (channel < 1 || channel > 4) throw UsageError("--channel is 1 to 4: " + a.options["--channel"]);
    }
    std::optional<std::pair<double, double>> times;
    if (a.has("--range")) times = parseTimeRange(a.options["--range"]);

    const std::string input = a.positional[0], output = a.positional[1];
    auto dso = load(input);
    int slot = 0;
    if (channel != 0) {
        const std::string name = "CH" + std::to_string(channel);
        slot = -1;
        for (std::size_t s = 0; s < dso->channelCount(); ++s)
            if (dso->ch_list[s] == name) slot = static_cast<int>(s);
        if (slot < 0) throw Failure(input + ": the file holds no " + name);
    }
    const std::string name = dso->ch_list[static_cast<std::size_t>(slot)];
    const auto range = times ? spectrum::rangeOfTimes(*dso, slot, times->first, times->second)
                             : spectrum::wholeSlot(*dso, slot);
    if (range.count == 0)
        throw Failure(input + ": " + name + " has no samples" +
                      (times ? console::format(" between %g and %g s", times->first, times->second) : ""));

    spectrum::Spectrum s;
    try {
        s = spectrum::compute(*dso, slot, range, options);
    } catch (const std::exception& e) {
        throw Failure(input + ": " + e.what());
    }
    writeSpectrumCsv(s, name, output);
    const auto peak = spectrum::findPeak(s);
    console::line(console::format("%s peak: %.*f Hz, %.2f dBV", name.c_str(), decimalsFor(s.binWidth), peak.frequency,
                                  peak.level));
    console::line("RBW: " + spectrum::frequencyText(s.rbw));
    return 0;
}

}  // namespace cli
