// Analysis of a record: spectrum (see the header).
#include "analysis/spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "analysis/measure.h"
#include "driver/console.h"
#include "driver/front_end.h"
#include "files/wavefile_io.h"
#include "record/huge_pages.h"
#include "record/record.h"

namespace spectrum {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Cosine-sum windows: w[n] = sum_k (-1)^k a_k cos(2 pi k n / L), periodic
// (DFT-even), the form that keeps the coherent gain exact for a segment.
struct WindowDef {
    Window kind;
    const char* name;
    const char* label;
    std::vector<double> a;
    double lobeBins;  // half-width of the main lobe, in bins
    double flatnessDb;  // see windowFlatness
};

const std::vector<WindowDef>& windowDefs() {
    static const std::vector<WindowDef> defs = {
        {Window::Rectangular, "rect", "Rectangular", {1.0}, 1, 0.02},
        {Window::Hann, "hann", "Hann", {0.5, 0.5}, 2, 0.02},
        {Window::BlackmanHarris, "blackman-harris", "Blackman-Harris", {0.35875, 0.48829, 0.14128, 0.01168}, 4, 0.02},
        {Window::FlatTop, "flattop", "Flat top",
         {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368}, 5, 0.02},
    };
    return defs;
}

const WindowDef& def(Window w) {
    for (const auto& d : windowDefs())
        if (d.kind == w) return d;
    throw std::invalid_argument("unknown window");
}

// A window's samples and their sum (the coherent gain times the length).
struct WindowTable {
    std::vector<float> w;
    double sum = 0;
};

// Windows are cached (the last few kinds and lengths): computing a million
// cosines would cost more than the transform they go with.
std::shared_ptr<const WindowTable> windowTable(Window kind, std::size_t length) {
    static std::mutex mutex;
    static std::map<std::pair<int, std::size_t>, std::shared_ptr<const WindowTable>> cache;
    const auto key = std::make_pair(static_cast<int>(kind), length);
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    auto table = std::make_shared<WindowTable>();
    table->w.resize(length);
    const auto& a = def(kind).a;
    for (std::size_t n = 0; n < length; ++n) {
        const double x = 2 * kPi * static_cast<double>(n) / static_cast<double>(length);
        double v = 0, sign = 1;
        for (std::size_t k = 0; k < a.size(); ++k, sign = -sign) v += sign * a[k] * std::cos(static_cast<double>(k) * x);
        table->w[n] = static_cast<float>(v);
        table->sum += static_cast<float>(v);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.size() >= 6) cache.clear();
    return cache.emplace(key, std::move(table)).first->second;
}

// FFTW's planner is not thread-safe; executing a plan is. Plans are made once
// per length with FFTW_ESTIMATE (no trial runs, so the first spectrum is not
// slow) and kept for the life of the program: a handful of lengths at most.
// The table is never destroyed, so no plan is lost or freed at exit while a
// thread may still run one.
fftwf_plan planFor(std::size_t n) {
    static std::mutex mutex;
    static auto* plans = new std::map<std::size_t, fftwf_plan>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = plans->find(n);
    if (it != plans->end()) return it->second;
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan p = in && out ? fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE) : nullptr;
    fftwf_free(in);
    fftwf_free(out);
    if (!p) throw std::runtime_error("no FFT plan for " + std::to_string(n) + " points");
    plans->emplace(n, p);
    return p;
}

// The input and output arrays of one transform, from fftwf_malloc so every
// pair has the alignment the plans were made for.
struct Scratch {
    explicit Scratch(std::size_t fftSize)
        : size(fftSize), in(fftwf_alloc_real(fftSize)), out(fftwf_alloc_complex(fftSize / 2 + 1)) {
        if (!in || !out) {
            fftwf_free(in);
            fftwf_free(out);
            throw std::bad_alloc();
        }
        // Untouched yet: big transforms then fault in 2 MiB at a time, not 4 KiB.
        adviseHugePages(in, fftSize * sizeof(float));
        adviseHugePages(out, (fftSize / 2 + 1) * sizeof(fftwf_complex));
    }
    ~Scratch() {
        fftwf_free(in);
        fftwf_free(out);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::size_t size;
    float* in;
    fftwf_complex* out;
};

// Scratch arrays are handed back and reused: fresh ones would cost a page
// fault per 4 KiB on every spectrum. Only a few, and none beyond 4 M points,
// are kept, so an idle program holds at most a few tens of megabytes.
class ScratchPool {
public:
    std::unique_ptr<Scratch> take(std::size_t fftSize) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if ((*it)->size == fftSize) {
                auto s = std::move(*it);
                kept_.erase(it);
                return s;
            }
        return nullptr;
    }
    void give(std::unique_ptr<Scratch> s) {
        if (!s || s->size > (std::size_t(1) << 22)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() >= 2) kept_.erase(kept_.begin());
        kept_.push_back(std::move(s));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> kept_;
};

ScratchPool& pool() {
    static ScratchPool p;
    return p;
}

// A scratch pair for the life of one caller, back to the pool afterwards.
struct Borrowed {
    explicit Borrowed(std::size_t fftSize) : s(pool().take(fftSize)) {
        if (!s) s = std::make_unique<Scratch>(fftSize);
    }
    ~Borrowed() { pool().give(std::move(s)); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    std::unique_ptr<Scratch> s;
};

std::size_t nextPowerOfTwo(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The layout of one computation: segments of `length` samples, `hop` apart,
// each zero-padded to `fftSize`.
struct Plan {
    std::size_t length = 0, hop = 0, segments = 0, fftSize = 0;
};

Plan layout(std::size_t count, std::size_t size) {
    Plan p;
    if (count <= size) {
        // A short range: one segment, padded to a fast length (at most the size).
        p.length = count;
        p.segments = 1;
        p.fftSize = std::max(std::min(nextPowerOfTwo(count), size), kMinSize);
        p.hop = count;
    } else {
        p.length = p.fftSize = size;
        p.hop = size / 2;
        p.segments = (count - size) / p.hop + 1;
    }
    return p;
}

// One segment transformed: the windowed values of codes[0 .. length) in the
// first `length` slots of `in`, zeros after them, then the FFT into `out`.
template <class Code>
void transform(const Code* codes, const Plan& plan, const float* w, float step, fftwf_plan fft, float* in,
               fftwf_complex* out) {
    for (std::size_t i = 0; i < plan.length; ++i) in[i] = static_cast<float>(codes[i]) * step * w[i];
    std::fill(in + plan.length, in + plan.fftSize, 0.0f);
    fftwf_execute_dft_r2c(fft, in, out);
}

template <class Code>
void accumulate(const Code* codes, const Plan& plan, std::size_t from, std::size_t to, const float* w, float step,
                fftwf_plan fft, double* power, const std::atomic<bool>* cancel) {
    const std::size_t bins = plan.fftSize / 2 + 1;
    Borrowed scratch(plan.fftSize);
    const fftwf_complex* out = scratch.s->out;
    for (std::size_t s = from; s < to; ++s) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled();
        transform(codes + s * plan.hop, plan, w, step, fft, scratch.s->in, scratch.s->out);
        for (std::size_t k = 0; k < bins; ++k) power[k] += double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
    }
}

// Runs f(part, parts) on up to two threads (the calling one included).
template <class F>
void onTwoThreads(bool parallel, F&& f) {
    const unsigned cores = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    if (!parallel || cores < 2) {
        f(0u, 1u);
        return;
    }
    std::exception_ptr error;
    std::thread other([&] {
        try {
            f(1u, 2u);
        } catch (...) {
            error = std::current_exception();
        }
    });
    try {
        f(0u, 2u);
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (error) std::rethrow_exception(error);
}

// Bin k's level from its power (|X_k|^2, averaged): RMS of a sine is
// |X_k| * 2 / sum(w) / sqrt 2; DC and the Nyquist bin have no mirror image.
struct Scale {
    double interior, edge;  // amplitude factors
};

template <class Code>
Spectrum run(const Code* codes, const Plan& plan, const WindowTable& window, float step, const Options& options,
             const std::atomic<bool>* cancel) {
    const fftwf_plan fft = planFor(plan.fftSize);
    const std::size_t bins = plan.fftSize / 2 + 1;
    const Scale scale{std::sqrt(2.0) / window.sum, 1.0 / window.sum};
    Spectrum s;
    s.unit = options.unit;
    s.fftSize = plan.fftSize;
    s.segments = plan.segments;
    resizeOnHugePages(s.values, bins);

    std::vector<double> power;
    const float* spectrumPower = nullptr;  // single segment: the transform itself
    std::optional<Borrowed> single;
    double meanOf = 1;
    if (plan.segments == 1) {
        if (cancel && cancel->load()) throw Cancelled();
        single.emplace(plan.fftSize);
        transform(codes, plan, window.w.data(), step, fft, single->s->in, single->s->out);
        spectrumPower = reinterpret_cast<const float*>(single->s->out);
    } else {
        // Welch: each thread sums the power of its share of the segments.
        std::vector<double> second;
        power.assign(bins, 0.0);
        onTwoThreads(plan.segments >= 4, [&](unsigned part, unsigned parts) {
            const std::size_t from = plan.segments * part / parts, to = plan.segments * (part + 1) / parts;
            double* acc = power.data();
            if (part == 1) {
                second.assign(bins, 0.0);
                acc = second.data();
            }
            accumulate(codes, plan, from, to, window.w.data(), step, fft, acc, cancel);
        });
        for (std::size_t k = 0; k < second.size(); ++k) power[k] += second[k];
        meanOf = static_cast<double>(plan.segments);
    }

    // Levels, on both cores for long spectra.
    onTwoThreads(bins >= (std::size_t(1) << 18), [&](unsigned part, unsigned parts) {
        const std::size_t from = bins * part / parts, to = bins * (part + 1) / parts;
        const bool even = plan.fftSize % 2 == 0;
        const float dbEdge = static_cast<float>(20 * std::log10(scale.edge)),
                    dbInterior = static_cast<float>(20 * std::log10(scale.interior));
        for (std::size_t k = from; k < to; ++k) {
            const bool edge = k == 0 || (even && k == bins - 1);
            // Single precision, as the transform itself: a float logarithm is
            // several times quicker than a double one over millions of bins.
            const float p = spectrumPower ? spectrumPower[2 * k] * spectrumPower[2 * k] +
                                                spectrumPower[2 * k + 1] * spectrumPower[2 * k + 1]
                                          : static_cast<float>(power[k] / meanOf);
            if (options.unit == Unit::VRms)
                s.values[k] = std::sqrt(p) * static_cast<float>(edge ? scale.edge : scale.interior);
            else
                s.values[k] = p > 0 ? std::max(-400.0f, 10 * std::log10(p) + (edge ? dbEdge : dbInterior)) : -400.0f;
        }
    });
    return s;
}

}  // namespace

std::optional<Window> windowByName(const std::string& name) {
    for (const auto& d : windowDefs())
        if (name == d.name) return d.kind;
    return std::nullopt;
}

const char* windowName(Window w) { return def(w).name; }
const char* windowLabel(Window w) { return def(w).label; }
double windowFlatness(Window w) { return def(w).flatnessDb; }

SampleRange wholeSlot(const Record& record, int slot) {
    if (slot < 0 || slot >= static_cast<int>(record.iWave.size())) return {};
    return {0, record.iWave[static_cast<std::size_t>(slot)].size()};
}

SampleRange rangeOfTimes(const Record& record, int slot, double t0, double t1) {
    if (slot < 0 || slot >= static_cast<int>(record.iWave.size())) return {};
    const analysis::SampleRange r = analysis::samplesBetween(record, slot, t0, t1);
    if (r.size() == 0) return {};
    return {r.first, r.size()};
}

namespace {

void checkInput(std::size_t available, SampleRange range, const Options& options, double dt) {
    if (options.size != kAutoSize && (options.size < kMinSize || options.size > kMaxSize))
        throw std::invalid_argument("FFT size must lie between " + std::to_string(kMinSize) + " and " +
                                    std::to_string(kMaxSize));
    if (range.count == 0 || range.first > available || range.count > available - range.first)
        throw std::invalid_argument("the sample range is empty or outside the record");
    if (!(dt > 0) || !std::isfinite(dt)) throw std::runtime_error("the record has no sample period");
    if (!std::isfinite(0.5 / dt))
        throw std::runtime_error(console::format("a sample period of %g s gives frequencies beyond the range of numbers", dt));
}

// Runs the plan on values[first ..] (codes of `step` each, or values with step 1).
template <class Code>
Spectrum computeOf(const Code* values, SampleRange range, float step, double dt, const Options& options,
                   const std::atomic<bool>* cancel) {
    const Plan plan = layout(range.count, options.size == kAutoSize ? kMaxSize : options.size);
    const auto window = windowTable(options.window, plan.length);
    Spectrum result = run(values + range.first, plan, *window, step, options, cancel);
    // The longest sample periods overflow the product; the quotient still fits.
    const double span = static_cast<double>(plan.fftSize) * dt;
    result.binWidth = std::isfinite(span) ? 1.0 / span : 1.0 / static_cast<double>(plan.fftSize) / dt;
    const double segment = static_cast<double>(plan.length) * dt;
    result.rbw = std::isfinite(segment) ? 1.0 / segment : 1.0 / static_cast<double>(plan.length) / dt;
    const double lobe = def(options.window).lobeBins * static_cast<double>(plan.fftSize) / plan.length;
    result.firstBin = static_cast<std::size_t>(std::ceil(lobe));
    if (result.firstBin >= result.values.size()) result.firstBin = 0;
    result.window = options.window;
    result.segmentLength = plan.length;
    return result;
}

}  // namespace

Spectrum compute(const Record& record, int slot, SampleRange range, const Options& options,
                 const std::atomic<bool>* cancel) {
    if (slot < 0 || slot >= static_cast<int>(record.iWave.size()))
        throw std::invalid_argument("no slot " + std::to_string(slot));
    const auto s = static_cast<std::size_t>(slot);
    const Samples& wave = record.iWave[s];
    const double dt = record.dt[s];
    checkInput(wave.size(), range, options, dt);
    const auto step = static_cast<float>(record.step(slot));
    return wave.isWide() ? computeOf(wave.wide().data(), range, step, dt, options, cancel)
                         : computeOf(wave.narrow().data(), range, step, dt, options, cancel);
}

SampleRange rangeOfTimes(const analysis::ChannelView& channel, double t0, double t1) {
    const analysis::SampleRange r = analysis::samplesBetween(channel, t0, t1);
    if (r.size() == 0) return {};
    return {r.first, r.size()};
}

Spectrum compute(const analysis::ChannelView& channel, SampleRange range, const Options& options,
                 const std::atomic<bool>* cancel) {
    checkInput(channel.count, range, options, channel.dt);
    return computeOf(channel.values, range, 1.0f, channel.dt, options, cancel);
}

namespace {

// The transform of `length` ones at nu cycles per segment: the Dirichlet kernel.
std::complex<double> dirichlet(double nu, double length) {
    const double below = std::sin(kPi * nu / length);
    const double magnitude = below == 0 ? length : std::sin(kPi * nu) / below;
    return std::polar(magnitude, -kPi * nu * (length - 1) / length);
}

// |W(nu)|: the magnitude of a cosine-sum window's transform nu cycles per
// segment away from its centre, each cosine a pair of shifted kernels.
double lobe(const WindowDef& d, double length, double nu) {
    std::complex<double> sum = 0;
    double sign = 1;
    for (std::size_t k = 0; k < d.a.size(); ++k, sign = -sign) {
        const double shift = static_cast<double>(k);
        sum += sign * d.a[k] / 2 * (dirichlet(nu - shift, length) + dirichlet(nu + shift, length));
    }
    return std::abs(sum);
}

// Linear amplitude of bin k (the spectrum's values may be in dB).
double amplitude(const Spectrum& s, std::size_t k) {
    const double v = s.values[k];
    return s.unit == Unit::Dbv ? std::pow(10.0, v / 20) : v;
}

// A tone u bins (0..0.5) above bin k towards its higher neighbour leaves the
// two in the ratio |W((1 - u) rho)| / |W(u rho)|, rho being the segment's
// cycles per bin (below 1 when padded); the ratio grows with u, so u is found
// by halving. The level is bin k's divided by the loss |W(u rho)| / |W(0)|.
void interpolate(const Spectrum& s, Peak& p) {
    const std::size_t k = p.bin;
    if (k == 0 || k + 1 >= s.values.size() || s.segmentLength < 2) return;
    const double here = amplitude(s, k), below = amplitude(s, k - 1), above = amplitude(s, k + 1);
    if (!(here > 0)) return;
    const WindowDef& d = def(s.window);
    const double length = static_cast<double>(s.segmentLength);
    const double rho = length / static_cast<double>(s.fftSize);
    const int side = above >= below ? 1 : -1;
    const double ratio = std::max(above, below) / here;
    auto ratioAt = [&](double u) { return lobe(d, length, (1 - u) * rho) / lobe(d, length, u * rho); };
    double lo = 0, hi = 0.5;
    if (ratio <= ratioAt(0)) {
        hi = 0;
    } else if (ratio >= ratioAt(0.5)) {
        lo = 0.5;
    } else {
        for (int i = 0; i < 60; ++i) {
            const double mid = (lo + hi) / 2;
            (ratioAt(mid) < ratio ? lo : hi) = mid;
        }
    }
    const double u = (lo + hi) / 2;
    p.frequency = (static_cast<double>(k) + side * u) * s.binWidth;
    const double corrected = here * lobe(d, length, 0) / lobe(d, length, u * rho);
    p.level = s.unit == Unit::Dbv ? 20 * std::log10(corrected) : corrected;
}

// Whether a bin inside the DC lobe holds more than an offset's leakage and
// more than the highest bin beyond the lobe: then the range's lowest
// component lies in the lobe, where no peak is sought.
bool lobeHidesAComponent(const Spectrum& s, double highest) {
    if (s.firstBin < 2 || s.segmentLength < 2) return false;
    const WindowDef& d = def(s.window);
    const double length = static_cast<double>(s.segmentLength);
    const double rho = length / static_cast<double>(s.fftSize);
    // Bin 0 holds the offset itself; an interior bin its leakage times sqrt 2.
    const double offset = amplitude(s, 0), centre = lobe(d, length, 0);
    for (std::size_t k = 1; k < s.firstBin; ++k) {
        const double m = amplitude(s, k);
        const double leak = std::sqrt(2.0) * offset * lobe(d, length, static_cast<double>(k) * rho) / centre;
        if (m > 2 * leak && m > highest) return true;
    }
    return false;
}

}  // namespace

Peak findPeak(const Spectrum& s) {
    Peak p;
    if (s.values.empty()) return p;
    const auto begin = s.values.begin() + static_cast<std::ptrdiff_t>(s.firstBin);
    p.bin = static_cast<std::size_t>(std::max_element(begin, s.values.end()) - s.values.begin());
    p.frequency = s.frequency(p.bin);
    p.level = s.values[p.bin];
    p.lowestResolved = s.frequency(s.firstBin);
    p.resolved = !lobeHidesAComponent(s, amplitude(s, p.bin));
    if (p.resolved) interpolate(s, p);
    return p;
}

std::string unresolvedText(const Peak& p) {
    if (p.resolved) return {};
    return "the range is too short to resolve components below " + frequencyText(p.lowestResolved);
}

std::string rbwDefinition(const Spectrum& s) {
    return console::format("RBW, the resolution bandwidth: the sample rate over the length of one segment "
                           "(%zu samples%s). The %s window tells apart tones about %g RBW apart; "
                           "a peak is read between bins, from the window's main-lobe shape.",
                           s.segmentLength, s.segments > 1 ? console::format(", %zu segments averaged", s.segments).c_str() : "",
                           def(s.window).label, def(s.window).lobeBins);
}

std::string frequencyText(double hz) {
    char text[48];
    if (hz >= 1e9)
        std::snprintf(text, sizeof text, "%.3f GHz", hz / 1e9);
    else if (hz >= 1e6)
        std::snprintf(text, sizeof text, "%.3f MHz", hz / 1e6);
    else if (hz >= 1e3)
        std::snprintf(text, sizeof text, "%.3f kHz", hz / 1e3);
    else
        std::snprintf(text, sizeof text, "%.*f Hz", hz >= 100 ? 1 : 3, hz);
    return text;
}

float toDbv(float rms) { return rms > 0 ? static_cast<float>(std::max(-400.0, 20 * std::log10(double(rms)))) : -400.0f; }

void checkSampleCount(std::size_t count, const std::string& source, const std::string& name,
                      const std::optional<std::pair<double, double>>& range) {
    const std::string between = range ? console::format(" between %g and %g s", range->first, range->second) : "";
    if (count == 0) throw frontend::Failure(source + ": " + name + " has no samples" + between);
    if (count < kMinSize)
        throw frontend::Failure(console::format("%s: %s has %zu sample%s%s; a spectrum needs at least %zu", source.c_str(),
                                                name.c_str(), count, count == 1 ? "" : "s", between.c_str(), kMinSize));
}

Spectrum computeFor(const Record& record, int slot, const std::string& source,
                    const std::optional<std::pair<double, double>>& range, const Options& options,
                    const std::atomic<bool>* cancel) {
    const std::string& name = record.ch_list.at(static_cast<std::size_t>(slot));
    const SampleRange samples = range ? rangeOfTimes(record, slot, range->first, range->second) : wholeSlot(record, slot);
    checkSampleCount(samples.count, source, name, range);
    try {
        return compute(record, slot, samples, options, cancel);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw frontend::Failure(source + ": " + e.what());
    }
}

std::string levelUnit(const std::string& unit) { return unit == "V" ? "dBV" : "dB re 1 " + unit; }

namespace {

// Decimals that resolve one bin and no more.
int decimalsFor(double binWidth) {
    if (!(binWidth > 0)) return 0;
    return std::max(0, std::min(9, static_cast<int>(std::ceil(-std::log10(binWidth))) + 1));
}

}  // namespace

FrequencyFormat::FrequencyFormat(const Spectrum& s) {
    const double top = s.frequency(s.values.empty() ? 0 : s.values.size() - 1);
    if (s.binWidth >= 1e-9 && top < 1e15) {
        digits = decimalsFor(s.binWidth);
    } else {
        fixed = false;
        digits = static_cast<int>(std::ceil(std::log10(static_cast<double>(std::max<std::size_t>(s.values.size(), 2))))) + 2;
    }
}

std::string FrequencyFormat::text(double hz) const { return console::format(fixed ? "%.*f" : "%.*g", digits, hz); }

std::string peakLine(const Spectrum& s, const std::string& name, const std::string& unit) {
    const Peak peak = findPeak(s);
    if (!peak.resolved) return name + " peak: none, " + unresolvedText(peak);
    return console::format("%s peak: %s Hz, %.2f %s", name.c_str(), FrequencyFormat(s).text(peak.frequency).c_str(),
                           peak.level, levelUnit(unit).c_str());
}

void writeCsv(const std::vector<CsvColumn>& columns, const std::string& file) {
    const Spectrum& s = *columns.at(0).s;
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
            if (n < 0) throw frontend::Failure(file + ": a value could not be formatted");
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

void writeCsv(const Spectrum& s, const std::string& name, const std::string& file, const std::string& unit) {
    writeCsv({{name + " (" + levelUnit(unit) + ")", &s}}, file);
}

}  // namespace spectrum
