// Filters and calculus over a whole stored record, in the record's own time:
//
//  - 4th-order Butterworth low- and high-pass filters as two second-order
//    sections (the bilinear transform with the cutoff prewarped), applied
//    forward and then backward so the result has no phase shift: edges stay
//    where they are, and the magnitude response is the filter's squared (-6 dB
//    at the cutoff, 8th-order roll-off). The ends are padded with 15 samples
//    mirrored about the end value (odd extension) and the filter starts in the
//    steady state of that value, so a record does not begin with a step
//    response. This is the computation of scipy.signal.sosfiltfilt with its
//    defaults, up to rounding;
//  - the derivative by central differences (one-sided at the two ends), as
//    numpy.gradient;
//  - the integral from the first sample by the trapezoid rule, starting at 0,
//    as scipy.integrate.cumulative_trapezoid(..., initial=0);
//  - a running mean of a number of samples centred on each sample (from
//    width/2 before it to (width-1)/2 after it), over the samples there are
//    near the ends.
//
// Values are single precision in and out; sums and filter states are double.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace filters {

// y = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) x
struct Section {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};
using Sections = std::array<Section, 2>;

enum class Pass { Low, High };

// The padding at each end, as sosfiltfilt's default for two sections.
constexpr std::size_t kPad = 15;

// The sections of a 4th-order Butterworth filter of cutoff `cutoff` Hz at
// `sampleRate` samples per second. Throws std::invalid_argument unless
// 0 < cutoff < sampleRate / 2.
Sections butterworth(Pass pass, double cutoff, double sampleRate);
// Whether a section has no steady state to start from: its poles round to
// z = 1 (1 + a1 + a2 is 0), as they do for a cutoff some 1e-9 of the sample
// rate and below. scipy's sosfiltfilt says "Singular matrix" for these.
bool singular(const Sections& s);

// Each function below looks at `stop` (when given) every kStopEvery samples
// of each thread's work and returns early once it is set, its output then
// unfinished: the caller, which set it, discards it.
using Stop = const std::atomic<bool>*;
constexpr std::size_t kStopEvery = std::size_t(1) << 20;

// Filters x[0..n) forward and backward into y (y may be x), each pass split
// over `threads` (as in analysis::partsFor). Throws std::invalid_argument
// when n <= kPad (there is nothing to pad from).
void filtfilt(const Sections& s, const float* x, float* y, std::size_t n, int threads = 0, Stop stop = nullptr);

// The input of the calculus below, read in stretches as it is needed, so it
// need not be held whole beside the result: fill(from, count, out) writes
// values from .. from + count - 1 (count at most kSourceStretch) into out. It
// is called from several threads at once, each for stretches of its own.
constexpr std::size_t kSourceStretch = 2048;
using Source = std::function<void(std::size_t from, std::size_t count, float* out)>;
// An array's values as a source.
Source arraySource(const float* x);

// dx/dt of x[0..n) into y; n >= 2. `threads` as in analysis::partsFor.
void derivative(const Source& x, float* y, std::size_t n, double dt, int threads = 0, Stop stop = nullptr);
// The running integral of x[0..n) into y.
void integral(const Source& x, float* y, std::size_t n, double dt, int threads = 0, Stop stop = nullptr);
// The centred running mean of `width` samples (width >= 1) into y.
void runningMean(const Source& x, float* y, std::size_t n, std::size_t width, int threads = 0, Stop stop = nullptr);

}  // namespace filters
