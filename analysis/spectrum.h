// The magnitude spectrum of one slot of a record: a windowed real FFT (FFTW,
// single precision) of a sample range, levels corrected for the window's
// coherent gain so a sine of peak A reads A / sqrt 2 V RMS at its frequency.
// A range longer than the FFT size is averaged over half-overlapping segments
// (Welch), so memory stays bounded by the FFT size whatever the record length.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/channel_values.h"

struct Record;

namespace spectrum {

enum class Window { Rectangular, Hann, BlackmanHarris, FlatTop };
enum class Unit { Dbv, VRms };

// "rect", "hann", "blackman-harris", "flattop" (the command-line names).
std::optional<Window> windowByName(const std::string& name);
const char* windowName(Window w);    // the names above
const char* windowLabel(Window w);   // "Rectangular", "Hann", "Blackman-Harris", "Flat top"
// How far (dB) an interpolated peak's level may stand from the tone's, for a
// tone anywhere between two bins: what is left once the window's known
// main-lobe shape has corrected the scalloping.
double windowFlatness(Window w);

// FFT size 0 asks for a segment as long as the range, up to kMaxSize: a
// deep record is resolved to its whole length, so a tone of a few periods in
// it is found at its frequency. Longer ranges average kMaxSize segments.
constexpr std::size_t kAutoSize = 0;
constexpr std::size_t kDefaultSize = std::size_t(1) << 20;
constexpr std::size_t kMaxSize = std::size_t(1) << 24;
constexpr std::size_t kMinSize = 16;

// Samples [first, first + count) of a slot.
struct SampleRange {
    std::size_t first = 0;
    std::size_t count = 0;
};

// The samples of `slot` whose times lie in [t0, t1]; sample i stands at
// hpos - n*dt/2 + i*dt, as the plot draws it. Empty when none does.
SampleRange rangeOfTimes(const Record& record, int slot, double t0, double t1);
// Every sample of the slot.
SampleRange wholeSlot(const Record& record, int slot);
// The same of values (a math channel, a resampled reference).
SampleRange rangeOfTimes(const analysis::ChannelView& channel, double t0, double t1);

struct Options {
    Window window = Window::Hann;
    Unit unit = Unit::Dbv;
    std::size_t size = kAutoSize;  // FFT size, kMinSize..kMaxSize, or kAutoSize
};

struct Spectrum {
    std::vector<float> values;  // bins 0 .. fftSize/2, in the unit asked for
    Unit unit = Unit::Dbv;
    double binWidth = 0;        // Hz
    // Resolution bandwidth (Hz): the sample rate over the segment length, the
    // spacing of the tones a segment tells apart (zero padding adds none).
    double rbw = 0;
    std::size_t fftSize = 0;    // transform length (a range shorter than the size is zero-padded)
    std::size_t segments = 0;   // segments averaged
    std::size_t firstBin = 0;   // lowest bin outside the window's DC lobe (where peaks are sought)
    Window window = Window::Hann;
    std::size_t segmentLength = 0;  // samples windowed per segment (fftSize less the padding)

    double frequency(std::size_t bin) const { return static_cast<double>(bin) * binWidth; }
};

struct Peak {
    std::size_t bin = 0;   // the highest bin
    double frequency = 0;  // Hz, between bins where the lobe's shape puts the tone
    double level = 0;      // in the spectrum's unit, the scalloping corrected
    // False when a component below lowestResolved outweighs every bin above
    // it: the range holds too few of its periods for the window to resolve it,
    // and frequency and level are only those of the highest resolved bin.
    bool resolved = true;
    double lowestResolved = 0;  // Hz: the edge of the window's DC lobe
};

// Raised by a computation whose cancel flag was set.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("spectrum cancelled") {}
};

// The spectrum of `range` of `slot`. Throws std::invalid_argument for a bad
// slot, size or an empty range, std::runtime_error for a record without a data
// width or sample period, Cancelled when *cancel becomes true. Long ranges are
// shared between two threads; callable from any thread.
Spectrum compute(const Record& record, int slot, SampleRange range, const Options& options,
                 const std::atomic<bool>* cancel = nullptr);
// The spectrum of values in their unit (levels in dB relative to 1 of that unit).
Spectrum compute(const analysis::ChannelView& channel, SampleRange range, const Options& options,
                 const std::atomic<bool>* cancel = nullptr);

// The highest bin from firstBin on, so the window's main lobe around DC (an
// offset) is never taken for a tone (bin 0 when the spectrum has no other);
// its frequency and level interpolated by fitting the window's main lobe to
// the bin and its higher neighbour.
Peak findPeak(const Spectrum& s);

// "the range is too short to resolve components below 2.000 kHz" for a peak
// not resolved, else empty.
std::string unresolvedText(const Peak& p);

// Fails (frontend::Failure) unless `count` samples make a spectrum: none,
// or fewer than the smallest transform (a window over them is all edge). The
// line names `source`, the channel and the times of `range`.
void checkSampleCount(std::size_t count, const std::string& source, const std::string& name,
                      const std::optional<std::pair<double, double>>& range);

// The spectrum of `slot` over the times of `range` (seconds; every sample
// without one), checked as above. A record that cannot be transformed fails
// with a line naming `source`; Cancelled passes through.
Spectrum computeFor(const Record& record, int slot, const std::string& source,
                    const std::optional<std::pair<double, double>>& range, const Options& options,
                    const std::atomic<bool>* cancel = nullptr);

// Levels of a channel in volts are dBV; of any other unit, dB relative to 1 of it.
std::string levelUnit(const std::string& unit);

// How the frequencies of a spectrum are written: fixed decimals that resolve
// one bin; where those cannot (bins below a nano-hertz) or would run to more
// than 15 digits, significant digits enough to tell the bins apart.
struct FrequencyFormat {
    bool fixed = true;
    int digits = 0;
    explicit FrequencyFormat(const Spectrum& s);
    std::string text(double hz) const;
};

// "CH1 peak: 1000.0 Hz, 3.01 dBV"; "CH1 peak: none, the range is too short to
// resolve components below 2.000 kHz".
std::string peakLine(const Spectrum& s, const std::string& name, const std::string& unit = "V");

// Spectra of the same bins as CSV: "Frequency (Hz)" and one column per
// spectrum, headed as given; written whole or not at all.
struct CsvColumn {
    std::string heading;
    const Spectrum* s;
};
void writeCsv(const std::vector<CsvColumn>& columns, const std::string& file);
// One spectrum, headed "<name> (<level unit>)".
void writeCsv(const Spectrum& s, const std::string& name, const std::string& file, const std::string& unit = "V");

// 20 log10(rms), with silence floored at -400 dBV rather than -inf.
float toDbv(float rms);

// "953.7 Hz", "3.815 kHz", "1.250 MHz": a frequency for people.
std::string frequencyText(double hz);

// The tooltip of the RBW figure: what it is, for this spectrum.
std::string rbwDefinition(const Spectrum& s);

}  // namespace spectrum
