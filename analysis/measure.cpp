// Measurements of a record's channel: one histogram pass for the amplitude
// figures and the state levels, one search pass for the edges, both split
// across cores for long ranges.
#include "analysis/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "analysis/parallel.h"
#include "analysis/scan.h"
#include "driver/console.h"
#include "driver/front_end.h"
#include "record/record.h"

namespace analysis {
namespace {

using sweep::findLastOutside;
using sweep::findOutside;
using sweep::noiseOf;

// ---------------------------------------------------------------- moments and histogram

struct Moments {
    // The defaults describe an empty range. The zero min and max mean nothing until n is non-zero,
    // so readers test n first.
    std::size_t n = 0;
    std::int64_t min = 0, max = 0;
    // 128-bit because the squares outgrow 64 bits quickly: codes of 2^24 square to 2^48, and 65536
    // such samples already add up to 2^64.
    __int128 sum = 0, sumsq = 0;

    void merge(const Moments& o) {
        // An empty part still carries min = max = 0, which would pull the extremes towards zero if
        // it were merged.
        if (!o.n) return;
        // n here is still the count before this merge: zero means there are no extremes of our own
        // yet and the other side's are taken as they are. The addition to n therefore has to
        // follow these two lines.
        min = n ? std::min(min, o.min) : o.min;
        max = n ? std::max(max, o.max) : o.max;
        n += o.n;
        sum += o.sum;
        sumsq += o.sumsq;
    }
};

// counts[b] holds the samples of codes offset + b*width .. offset + (b+1)*width - 1.
struct Histogram {
    // Codes are offset-based, so negative codes still give bin indices from 0. With offset -100
    // and width 2, code -97 falls in bin 1.
    std::int64_t offset = 0, width = 1;
    std::vector<std::uint64_t> counts;
};

// One bin for each possible 16-bit code. It is also the upper limit on bins for wider codes, whose
// bin width grows instead.
constexpr std::size_t kHistogramBins = 65536;

// Extremes and power sums of one part, in a single pass. Parts are computed independently and
// joined with Moments::merge.
template <class T>
Moments momentsOf(const T* x, std::size_t n) {
    Moments m;
    if (!n) return m;
    std::int64_t lo = x[0], hi = x[0];
    __int128 sum = 0, sumsq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = x[i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        // The product is formed in 64 bits and widened afterwards, which holds for codes of up to
        // 32 bits: the largest square is 2^62.
        sumsq += static_cast<__int128>(v * v);
    }
    m.n = n;
    m.min = lo;
    m.max = hi;
    m.sum = sum;
    m.sumsq = sumsq;
    return m;
}

// Adds the histogram of x to out, bin(x) giving the bin of a sample. Four
// interleaved counters per bin: a run of equal codes then does not wait on its
// own previous increment.
template <class T, class Bin>
void addHistogram(const T* x, std::size_t n, std::size_t bins, Bin bin, std::uint64_t* out) {
    // The four counters of a bin lie side by side, at b*4 to b*4 + 3. They are 32-bit to keep the
    // table small and are emptied into the 64-bit totals after each piece.
    std::vector<std::uint32_t> h(bins * 4);
    // Each counter sees at most a quarter of a piece: pieces below 2^32 samples cannot overflow.
    constexpr std::size_t kPiece = std::size_t(1) << 31;
    for (std::size_t start = 0; start < n; start += kPiece) {
        const std::size_t end = std::min(n, start + kPiece);
        std::size_t i = start;
        for (; i + 4 <= end; i += 4) {
            ++h[bin(x[i]) * 4];
            ++h[bin(x[i + 1]) * 4 + 1];
            ++h[bin(x[i + 2]) * 4 + 2];
            ++h[bin(x[i + 3]) * 4 + 3];
        }
        // The up to three samples left over by the groups of four go to the first counter. Which
        // counter takes them does not matter, since all four are summed below.
        for (; i < end; ++i) ++h[bin(x[i]) * 4];
        for (std::size_t b = 0; b < bins; ++b) {
            std::uint32_t* c = &h[b * 4];
            out[b] += std::uint64_t(c[0]) + c[1] + c[2] + c[3];
            // Cleared for the next piece; otherwise the counts of this one would be added to out
            // again.
            c[0] = c[1] = c[2] = c[3] = 0;
        }
    }
}

// Histogram and moments of x[0..n). 16-bit codes of a long range go straight
// into a histogram of every code, which gives the moments exactly; other data
// are scanned for their extremes first.
template <class T>
void histogramOf(const T* x, std::size_t n, int parts, Histogram& hist, Moments& m) {
    if constexpr (std::is_same_v<T, std::int16_t>) {
      // The threshold does two jobs: a short range is not worth filling and adding up 65536 bins
      // per part, and a range that gets here is not empty, which the scans for the first and last
      // used bin rely on.
      if (n >= kHistogramBins) {
        std::vector<std::vector<std::uint64_t>> partial(static_cast<std::size_t>(parts));
        forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
            auto& out = partial[static_cast<std::size_t>(p)];
            out.assign(kHistogramBins, 0);
            // Flipping the top bit of the unsigned pattern turns signed order into bin order:
            // -32768 goes to bin 0, -1 to 32767, 0 to 32768 and 32767 to 65535. Bin b is thus code
            // b - 32768, as used below.
            addHistogram(x + a, b - a, kHistogramBins,
                         [](std::int16_t v) -> std::size_t { return static_cast<std::uint16_t>(v) ^ 0x8000u; },
                         out.data());
        });
        std::vector<std::uint64_t> all(kHistogramBins, 0);
        for (const auto& part : partial)
            for (std::size_t b = 0; b < kHistogramBins; ++b) all[b] += part[b];
        // The first and last non-empty bins are the extreme codes. Both scans need no bounds check
        // because at least one bin is non-zero.
        std::size_t lo = 0, hi = kHistogramBins - 1;
        while (all[lo] == 0) ++lo;
        while (all[hi] == 0) --hi;
        m = Moments();
        m.n = n;
        m.min = static_cast<std::int64_t>(lo) - 32768;
        m.max = static_cast<std::int64_t>(hi) - 32768;
        // Sums over codes instead of samples: a code seen c times adds c*v and c*v*v. The result
        // is the same integer a pass over the samples would give.
        for (std::size_t b = lo; b <= hi; ++b) {
            const std::int64_t v = static_cast<std::int64_t>(b) - 32768;
            m.sum += static_cast<__int128>(all[b]) * v;
            m.sumsq += static_cast<__int128>(all[b]) * (v * v);
        }
        hist.offset = m.min;
        hist.width = 1;
        // Only the bins from the smallest to the largest code are kept, so counts[0] belongs to
        // hist.offset and both end bins are occupied.
        hist.counts.assign(all.begin() + static_cast<std::ptrdiff_t>(lo), all.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
        return;
      }
    }
    // Two passes over the samples: the bin width depends on the extremes, so the moments of all
    // parts must be merged before any counting starts.
    std::vector<Moments> partial(static_cast<std::size_t>(parts));
    forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) { partial[static_cast<std::size_t>(p)] = momentsOf(x + a, b - a); });
    m = Moments();
    for (const auto& part : partial) m.merge(part);
    // Both extremes count, so a flat trace has a span of 1, and the divisions below never see a
    // width of 0.
    const std::int64_t span = m.max - m.min + 1;
    hist.offset = m.min;
    // Rounded up, so the bins never exceed kHistogramBins. A span of 100000 codes gives width 2
    // and 50000 bins; a span of 65536 or less gives width 1, one code per bin.
    hist.width = (span + static_cast<std::int64_t>(kHistogramBins) - 1) / static_cast<std::int64_t>(kHistogramBins);
    const std::size_t bins = static_cast<std::size_t>((span + hist.width - 1) / hist.width);
    std::vector<std::vector<std::uint64_t>> counts(static_cast<std::size_t>(parts));
    forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
        auto& out = counts[static_cast<std::size_t>(p)];
        out.assign(bins, 0);
        const std::int64_t offset = hist.offset, width = hist.width;
        // Chosen once per part, so that the common width of 1 costs no integer division for each
        // sample.
        if (width == 1)
            addHistogram(x + a, b - a, bins, [offset](T v) { return static_cast<std::size_t>(v - offset); }, out.data());
        else
            addHistogram(x + a, b - a, bins, [offset, width](T v) { return static_cast<std::size_t>((v - offset) / width); },
                         out.data());
    });
    hist.counts.assign(bins, 0);
    for (const auto& part : counts)
        for (std::size_t b = 0; b < bins; ++b) hist.counts[b] += part[b];
}

// Population variance of the codes, exactly where the integers allow.
long double varianceOf(const Moments& m) {
    // Needs m.n > 0, since both ways of computing divide by it.
    const __int128 n = static_cast<__int128>(m.n);
    __int128 a, b;
    if (!__builtin_mul_overflow(n, m.sumsq, &a) && !__builtin_mul_overflow(m.sum, m.sum, &b))
        return static_cast<long double>(a - b) / (static_cast<long double>(m.n) * static_cast<long double>(m.n));
    // Taken when the products overflow 128 bits. Subtracting two rounded, nearly equal numbers can
    // come out slightly negative, hence the floor of 0 that keeps the later square root real. The
    // exact branch computes (n*sumsq - sum*sum) / n², e.g. codes 1 and 3: (2*10 - 16) / 4 = 1.
    const long double mean = static_cast<long double>(m.sum) / static_cast<long double>(m.n);
    return std::max<long double>(0, static_cast<long double>(m.sumsq) / static_cast<long double>(m.n) - mean * mean);
}

// ---------------------------------------------------------------- levels

struct Levels {
    // Not necessarily whole numbers: a level is the centre of a bin that may cover several codes.
    double top = 0, base = 0;  // codes
    bool twoLevels = false;    // the two levels stand clear of the noise
};

// The two levels must lie this many noise deviations apart.
constexpr double kLevelsOverNoise = 4.0;
// Levels are taken from at most this many histogram bins, so a mode stands on
// enough samples on deep (12- to 16-bit) codes as well.
constexpr std::size_t kLevelBins = 1024;
// A half whose busiest bin holds less than this many times its average bin has
// no state level of its own (a ramp): its extreme is used.
constexpr double kProminence = 2.0;

// Splits the code range at its middle and takes the fullest bin of each half as that half's level,
// falling back to the extreme code where no bin stands out. The histogram and the moments must
// come from the same samples, because the bin centres are cut off at m.max.
Levels levelsOf(const Histogram& hist, const Moments& m, double noise) {
    // Coarsen to kLevelBins bins of `group` histogram bins each.
    const std::size_t group = (hist.counts.size() + kLevelBins - 1) / kLevelBins;
    // 4096 histogram bins of width 1 give a group of 4, hence 1024 bins of 4 codes each.
    const double codesPerBin = static_cast<double>(group) * static_cast<double>(hist.width);
    std::vector<std::uint64_t> bins((hist.counts.size() + group - 1) / group, 0);
    for (std::size_t b = 0; b < hist.counts.size(); ++b) bins[b / group] += hist.counts[b];
    // Bin k holds codes from offset + k*codesPerBin; its centre in codes.
    auto centre = [&](std::size_t k) {
        const double from = static_cast<double>(hist.offset) + static_cast<double>(k) * codesPerBin;
        // The last code of a bin is from + codesPerBin - 1, so a bin of one code has that code as
        // its centre, and one holding -100 to -97 has -98.5. The last bin may reach past the
        // largest code, and its centre is taken over the codes up to m.max only.
        const double to = std::min(from + codesPerBin - 1, static_cast<double>(m.max));
        return (from + to) / 2;
    };
    const double mid = (static_cast<double>(m.min) + static_cast<double>(m.max)) / 2;
    std::size_t split = 0;  // first bin of the upper half
    while (split < bins.size() && centre(split) < mid) ++split;

    struct Mode {
        std::size_t bin = 0;
        // total is the number of samples in the whole half, from which the average bin is worked
        // out.
        std::uint64_t count = 0, total = 0;
    };
    // Ties go to the bin nearer the half's extreme.
    auto modeOf = [&](std::size_t from, std::size_t to, bool upper) {
        Mode md;
        for (std::size_t k = from; k < to; ++k) {
            md.total += bins[k];
            // The strict comparison keeps the first, lowest of equal bins in the lower half; the
            // extra equality case moves on to the last, highest one in the upper half.
            if (bins[k] > md.count || (upper && bins[k] == md.count)) {
                md.count = bins[k];
                md.bin = k;
            }
        }
        return md;
    };
    Levels l;
    // A single bin has its centre exactly at mid, so split stays 0. Leaving here also ensures that
    // both halves below hold at least one bin.
    if (split == 0 || split >= bins.size()) {  // one code: a flat trace
        l.top = l.base = static_cast<double>(m.min);
        return l;
    }
    const Mode low = modeOf(0, split, false), high = modeOf(split, bins.size(), true);
    // The noise counts as at least one code, so levels less than 4 codes apart are not told apart
    // even on a noiseless trace. The test uses the two modes, also when an extreme replaces one of
    // them below.
    l.twoLevels = centre(high.bin) - centre(low.bin) >= kLevelsOverNoise * std::max(noise, 1.0);
    auto prominent = [&](const Mode& md, std::size_t halfBins) {
        // Compares the busiest bin with the average without dividing: in a half of 100 bins with
        // 5000 samples the average is 50, so the mode needs at least 100. With fewer than 4 bins
        // an average says little and the mode is accepted.
        return halfBins < 4 || static_cast<double>(md.count) * static_cast<double>(halfBins) >=
                                   kProminence * static_cast<double>(md.total);
    };
    l.base = prominent(low, split) ? centre(low.bin) : static_cast<double>(m.min);
    l.top = prominent(high, bins.size() - split) ? centre(high.bin) : static_cast<double>(m.max);
    return l;
}

// ---------------------------------------------------------------- edges

// A transition, in fractional sample indices from the range's first sample.
struct Transition {
    bool rising = false;
    // For a falling transition the order in time is reversed: t90 comes first and t10 last.
    double t10 = 0, t50 = 0, t90 = 0;
};

// Thresholds as codes: "below" is x <= lowCode (under the 10 % level), "above"
// is x > highCode (over the 90 % level); x <= midBelow is under the 50 % level
// and x > midAbove over it.
struct Thresholds {
    double low = 0, mid = 0, high = 0;  // 10, 50, 90 % in codes
    // Integer forms of the levels above, so the searches compare samples with codes and not with
    // doubles.
    std::int64_t lowCode = 0, highCode = 0, midBelow = 0, midAbove = 0;
};

// Works out the crossing times of a transition from the sample that completes it. It only reads
// the samples and keeps no state between calls, so the parts share one finder across threads.
template <class T>
struct EdgeFinder {
    const T* x;  // the range's first sample
    Thresholds th;

    // The narrowing loses nothing: the 10 % and 90 % levels lie strictly between the smallest and
    // largest code of the range, so their codes fit the sample type.
    T belowCode() const { return static_cast<T>(th.lowCode); }
    T aboveCode() const { return static_cast<T>(th.highCode); }

    // Where the line from sample a to a+1 meets level v.
    double cross(std::size_t a, double v) const {
        // The two samples must differ, which the callers ensure by passing a pair on opposite
        // sides of the level. With samples 10 and 30 at a = 7, level 15 is met at 7.25.
        const double ya = x[a], yb = x[a + 1];
        return static_cast<double>(a) + (v - ya) / (yb - ya);
    }

    // The rising transition completed at k (first sample above the 90 % level
    // since the signal was below the 10 % level): its last 10 % and 50 %
    // crossings before k and its 90 % crossing.
    Transition risingAt(std::size_t k) const {
        // Searches back from k to the start of the range, not of the part, so a transition that
        // began in an earlier part gets its true start. There must be a sample under the 10 %
        // level before k.
        const std::size_t j = findLastOutside<true, false>(x, 0, k, belowCode(), aboveCode());
        // Starting at j is enough: sample j is under the 10 % level and so under the 50 % level
        // too, which guarantees a hit. Taking the last one skips noise that wavers around the
        // middle.
        const std::size_t m = findLastOutside<true, false>(x, j, k, static_cast<T>(th.midBelow), aboveCode());
        return {true, cross(j, th.low), cross(m, th.mid), cross(k - 1, th.high)};
    }
    // The mirror image of risingAt: k is the first sample under the 10 % level since the signal
    // was above the 90 % level, so j marks the 90 % crossing and k - 1 the 10 % crossing.
    Transition fallingAt(std::size_t k) const {
        const std::size_t j = findLastOutside<false, true>(x, 0, k, belowCode(), aboveCode());
        const std::size_t m = findLastOutside<false, true>(x, j, k, belowCode(), static_cast<T>(th.midAbove));
        return {false, cross(k - 1, th.low), cross(m, th.mid), cross(j, th.high)};
    }
};

// The side of the band between the 10 % and 90 % levels on which the signal last was. Samples
// inside the band do not change it.
enum class State { Unknown, Low, High };

// What one part can say on its own. first and firstAt let transitionsOf decide about the seam
// before the part, and last is handed on to the next part.
struct PartEdges {
    std::vector<Transition> transitions;
    State first = State::Unknown, last = State::Unknown;
    std::size_t firstAt = 0;  // the first sample outside the band
};

// Walks the part from one side of the band to the other. In each state only the opposite side is
// searched for, so dips into the band that return do not count as edges.
template <class T>
PartEdges edgesIn(const EdgeFinder<T>& f, std::size_t a, std::size_t b) {
    PartEdges e;
    std::size_t k = findOutside<true, true>(f.x, a, b, f.belowCode(), f.aboveCode());
    // The signal stays inside the band for the whole part: first remains Unknown, and
    // transitionsOf carries the earlier state across it.
    if (k == b) return e;
    // The sample is known to be outside the band, so not above means below.
    State s = f.x[k] > f.aboveCode() ? State::High : State::Low;
    e.first = s;
    e.firstAt = k;
    for (;;) {
        if (s == State::Low) {
            k = findOutside<false, true>(f.x, k + 1, b, f.belowCode(), f.aboveCode());
            if (k == b) break;
            e.transitions.push_back(f.risingAt(k));
            s = State::High;
        } else {
            k = findOutside<true, false>(f.x, k + 1, b, f.belowCode(), f.aboveCode());
            if (k == b) break;
            e.transitions.push_back(f.fallingAt(k));
            s = State::Low;
        }
    }
    // Both breaks leave s at the side reached last, since it changes only after a transition has
    // been completed.
    e.last = s;
    return e;
}

// The transitions of the range in order. Each part starts without knowing the
// state before it; a transition that spans a seam completes at the part's
// first sample outside the band, in the state opposite to the one before.
template <class T>
std::vector<Transition> transitionsOf(const EdgeFinder<T>& f, std::size_t n, int parts) {
    std::vector<PartEdges> partial(static_cast<std::size_t>(parts));
    // The parts are searched in parallel, but merged below in their order in time, because each
    // seam depends on the state left by the parts before it.
    forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) { partial[static_cast<std::size_t>(p)] = edgesIn(f, a, b); });
    std::vector<Transition> all;
    State state = State::Unknown;
    for (PartEdges& part : partial) {
        // A part entirely inside the band neither completes a transition nor changes the state, so
        // a slow edge may span several parts.
        if (part.first == State::Unknown) continue;
        if (state != State::Unknown && part.first != state)
            all.push_back(part.first == State::High ? f.risingAt(part.firstAt) : f.fallingAt(part.firstAt));
        // The seam's transition goes in before these, as it completes at firstAt and they complete
        // later. The list therefore stays in time order and alternates between rising and falling.
        all.insert(all.end(), part.transitions.begin(), part.transitions.end());
        state = part.last;
    }
    return all;
}

// ---------------------------------------------------------------- figures

template <class T>
Measurements measureCodes(const T* x, std::size_t n, double step, double dt, int parts) {
    // Works in codes throughout and scales by step at the end. It returns early with fewer figures
    // when the range is empty, has no two clear levels or has no usable sample period.
    Measurements r;
    if (n == 0) return r;
    Histogram hist;
    Moments m;
    histogramOf(x, n, parts, hist, m);

    auto value = [&](double code) { return code * step; };
    // A negative step turns the smallest code into the largest value, so the extremes are ordered
    // only after scaling.
    const double a = value(static_cast<double>(m.min)), b = value(static_cast<double>(m.max));
    r.max = std::max(a, b);
    r.min = std::min(a, b);
    r.pp = *r.max - *r.min;
    const long double mean = static_cast<long double>(m.sum) / static_cast<long double>(m.n);
    const long double var = varianceOf(m);
    r.mean = value(static_cast<double>(mean));
    // The mean square is the variance plus the squared mean. The step enters as a magnitude,
    // because an RMS has no sign.
    r.rms = static_cast<double>(std::sqrt(var + mean * mean)) * std::fabs(step);
    r.ac_rms = static_cast<double>(std::sqrt(var)) * std::fabs(step);
    // Set ahead of the early returns below, so a trace without two levels reports zero rising
    // edges.
    r.edges = 0;

    const Levels levels = levelsOf(hist, m, noiseOf(x, n));
    if (!levels.twoLevels) return r;
    r.top = value(levels.top);
    r.base = value(levels.base);
    // Written as a negated comparison so that a NaN sample period is caught as well. The amplitude
    // figures and levels are already filled in; what follows needs time.
    if (!(dt > 0) || !std::isfinite(dt)) return r;

    EdgeFinder<T> f{x, {}};
    const double amplitude = levels.top - levels.base;
    f.th.low = levels.base + 0.1 * amplitude;
    f.th.mid = levels.base + 0.5 * amplitude;
    f.th.high = levels.base + 0.9 * amplitude;
    // The largest code strictly under the level, and below it the largest code not over the upper
    // level. With base 0 and top 100 the levels are 10, 50 and 90, giving lowCode 9, highCode 90,
    // midBelow 49 and midAbove 50: a sample exactly on a level is neither below nor above it.
    f.th.lowCode = static_cast<std::int64_t>(std::ceil(f.th.low)) - 1;
    f.th.highCode = static_cast<std::int64_t>(std::floor(f.th.high));
    f.th.midBelow = static_cast<std::int64_t>(std::ceil(f.th.mid)) - 1;
    f.th.midAbove = static_cast<std::int64_t>(std::floor(f.th.mid));
    const std::vector<Transition> edges = transitionsOf(f, n, parts);

    // Points into edges, which must stay unchanged while these pointers are in use.
    std::vector<const Transition*> rises;
    double riseSum = 0, fallSum = 0, widthSum = 0;
    std::size_t falls = 0, widths = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Transition& t = edges[i];
        if (t.rising) {
            rises.push_back(&t);
            riseSum += t.t90 - t.t10;
            if (i + 1 < edges.size()) {  // transitions alternate: the next one falls
                // Measured between the 50 % crossings. A last rise without a fall after it has no
                // width and is left out of the average.
                widthSum += edges[i + 1].t50 - t.t50;
                ++widths;
            }
        } else {
            fallSum += t.t10 - t.t90;
            ++falls;
        }
    }
    r.edges = static_cast<double>(rises.size());
    if (!rises.empty()) r.rise = riseSum / static_cast<double>(rises.size()) * dt;
    if (falls) r.fall = fallSum / static_cast<double>(falls) * dt;
    if (widths) r.width = widthSum / static_cast<double>(widths) * dt;
    if (rises.size() >= 2) {
        // Whole cycles only: from the first rising 50 % crossing to the last.
        const double span = rises.back()->t50 - rises.front()->t50;
        // High time within the whole cycles only, so the pulse after the last rise is excluded.
        // With rises at 10, 30 and 50 and falls at 18 and 38, the span is 40, the period 20
        // samples, the high time 16 and the duty 0.4.
        double high = 0;
        for (std::size_t i = 0; i < edges.size(); ++i)
            if (edges[i].rising && &edges[i] != rises.back() && i + 1 < edges.size())
                high += edges[i + 1].t50 - edges[i].t50;
        if (span > 0) {
            // One cycle fewer than there are rises.
            const double period = span / static_cast<double>(rises.size() - 1) * dt;
            // Both from the same period, and neither when it does not fit a
            // double (a sample period near the largest one).
            if (std::isfinite(period) && period > 0 && std::isfinite(1 / period)) {
                r.period = period;
                r.frequency = 1 / period;
            }
            r.duty = high / span;
        }
    }
    return r;
}

// The same levels as measureCodes gives, without the edge search, so no sample period is needed.
// Callers pass at least one sample.
template <class T>
std::optional<StateLevels> stateLevelsOf(const T* x, std::size_t n, double step, int parts) {
    Histogram hist;
    Moments m;
    histogramOf(x, n, parts, hist, m);
    const Levels levels = levelsOf(hist, m, noiseOf(x, n));
    if (!levels.twoLevels) return std::nullopt;
    return StateLevels{levels.top * step, levels.base * step};
}

}  // namespace

// ---------------------------------------------------------------- public

TimeBase timeBase(const Record& record, int slot) {
    const std::size_t s = static_cast<std::size_t>(slot);
    TimeBase t;
    t.count = record.iWave.at(s).size();
    // The start is centred with the record's own point count when it has one, while t.count stays
    // the number of samples stored.
    const double n = static_cast<double>(record.points_num.value_or(static_cast<long long>(t.count)));
    t.dt = record.dt.at(s);
    // hpos is the time at the middle of the record: 1000 points of 1 µs around 0 start at -500 µs.
    t.start = record.hpos.at(s) - n * t.dt / 2;
    return t;
}

TimeBase timeBase(const ChannelView& channel) { return {channel.t0, channel.dt, channel.count}; }

TimeBase logicTimeBase(const Record& record) { return {record.logic.t0, record.logic.dt, record.logic.samples}; }

namespace {

SampleRange checkedRange(const TimeBase& tb, SampleRange samples, const std::string& name, const std::string& source,
                         const std::optional<std::pair<double, double>>& range) {
    // Only an interval that was asked for can fail. Without one, an empty channel gives an empty
    // range and no error.
    if (range && samples.size() == 0)
        throw frontend::Failure(console::format("%s: %s has no samples between %g s and %g s (it runs from %g s to %g s)",
                                                source.c_str(), name.c_str(), range->first, range->second, tb.start,
                                                tb.time(static_cast<double>(tb.count) - 1)));
    return samples;
}

}  // namespace

SampleRange samplesFor(const ChannelView& channel, const std::string& name, const std::string& source,
                       const std::optional<std::pair<double, double>>& range) {
    const SampleRange samples = range ? samplesBetween(channel, range->first, range->second) : SampleRange{0, channel.count};
    return checkedRange(timeBase(channel), samples, name, source, range);
}

SampleRange samplesFor(const Record& record, int slot, const std::string& source,
                       const std::optional<std::pair<double, double>>& range) {
    const std::size_t s = static_cast<std::size_t>(slot);
    const SampleRange samples =
        range ? samplesBetween(record, slot, range->first, range->second) : SampleRange{0, record.iWave.at(s).size()};
    // A slot without a listed name is reported with an empty one. Both branches yield a temporary,
    // which the reference keeps alive until the function returns.
    const std::string& name = s < record.ch_list.size() ? record.ch_list[s] : std::string();
    return checkedRange(timeBase(record, slot), samples, name, source, range);
}

SampleRange logicSamplesFor(const Record& record, int channel, const std::string& source,
                            const std::optional<std::pair<double, double>>& range) {
    // All logic channels share one time base; the channel number only supplies the name for the
    // error text.
    const TimeBase tb = logicTimeBase(record);
    const SampleRange samples = range ? samplesBetween(tb, range->first, range->second) : SampleRange{0, tb.count};
    return checkedRange(tb, samples, record.logic.names.at(static_cast<std::size_t>(channel)), source, range);
}

std::optional<double> reported(const Measurements& m, const Quantity& q) {
    const std::optional<double>& v = m.*(q.field);
    // An infinite or NaN figure counts as not measured, so callers need only test for a value.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

namespace {

// Samples from t0 to t1, both bounds included, as a half-open index range cut to what the time
// base holds. An unusable interval or sample period gives an empty range.
SampleRange between(const TimeBase& t, double t0, double t1) {
    if (!(t.dt > 0) || !std::isfinite(t0) || !std::isfinite(t1) || t1 < t0) return {};
    // A sample that lies on a bound within rounding belongs to the range.
    constexpr double kSlack = 1e-9;
    // The slack is a fraction of a sample. With start 0 and dt 0.1, 0.3 / 0.1 comes out just under
    // 3 and floor alone would drop sample 3; with the slack, 0.1 to 0.3 gives first 1 and last 4,
    // that is samples 1, 2 and 3.
    const double a = std::ceil((t0 - t.start) / t.dt - kSlack), b = std::floor((t1 - t.start) / t.dt + kSlack) + 1;
    const double count = static_cast<double>(t.count);
    if (std::isnan(a) || std::isnan(b)) return {};  // times beyond a double's range
    SampleRange r;
    // Clamped while still a double: converting a negative or too large double to size_t is
    // undefined.
    r.first = static_cast<std::size_t>(std::clamp(a, 0.0, count));
    r.last = static_cast<std::size_t>(std::clamp(b, 0.0, count));
    if (r.last < r.first) r.last = r.first;
    return r;
}

}  // namespace

SampleRange samplesBetween(const Record& record, int slot, double t0, double t1) {
    return between(timeBase(record, slot), t0, t1);
}

SampleRange samplesBetween(const ChannelView& channel, double t0, double t1) {
    return between(timeBase(channel), t0, t1);
}

SampleRange samplesBetween(const TimeBase& tb, double t0, double t1) { return between(tb, t0, t1); }

std::optional<std::size_t> nearestSample(const Record& record, int slot, double t) {
    const TimeBase tb = timeBase(record, slot);
    if (tb.count == 0 || !std::isfinite(t)) return std::nullopt;
    // Without a usable sample period, times cannot be told apart and the first sample stands for
    // all of them.
    if (!(tb.dt > 0)) return std::size_t(0);
    const double i = std::round((t - tb.start) / tb.dt);
    if (std::isnan(i)) return std::size_t(0);
    // Times before or after the record take its first or last sample. The count is known to be
    // non-zero, so subtracting 1 cannot wrap.
    return static_cast<std::size_t>(std::clamp(i, 0.0, static_cast<double>(tb.count - 1)));
}

std::optional<double> valueAt(const Record& record, int slot, double t) {
    const auto i = nearestSample(record, slot, t);
    if (!i) return std::nullopt;
    // The index is within the wave, as nearestSample limits it to the number of samples stored.
    return record.iWave[static_cast<std::size_t>(slot)][*i] * record.step(slot);
}

Measurements measure(const Record& record, int slot, SampleRange range, int threads) {
    const Samples& wave = record.iWave.at(static_cast<std::size_t>(slot));
    // An end beyond the stored samples is cut back, so callers may pass a range that is too long.
    range.last = std::min(range.last, wave.size());
    const std::size_t n = range.size();
    if (n == 0) return {};
    const double step = record.step(slot), dt = record.dt[static_cast<std::size_t>(slot)];
    const int parts = partsFor(threads, n);
    // The samples are stored in one of two code widths, and each gets its own instantiation of the
    // same measurement.
    if (wave.isWide()) return measureCodes(wave.wide().data() + range.first, n, step, dt, parts);
    return measureCodes(wave.narrow().data() + range.first, n, step, dt, parts);
}

std::optional<StateLevels> stateLevels(const Record& record, int slot, SampleRange range, int threads) {
    const Samples& wave = record.iWave.at(static_cast<std::size_t>(slot));
    range.last = std::min(range.last, wave.size());
    const std::size_t n = range.size();
    if (n == 0) return std::nullopt;
    // Only the step is fetched here; the levels do not depend on the sample period.
    const double step = record.step(slot);
    const int parts = partsFor(threads, n);
    if (wave.isWide()) return stateLevelsOf(wave.wide().data() + range.first, n, step, parts);
    return stateLevelsOf(wave.narrow().data() + range.first, n, step, parts);
}

Measurements measure(const Record& record, int slot, int threads) {
    return measure(record, slot, SampleRange{0, record.iWave.at(static_cast<std::size_t>(slot)).size()}, threads);
}

Measurements measureLogic(const Record& record, int channel, SampleRange range) {
    const LogicChannels& l = record.logic;
    Measurements m;
    const auto k = static_cast<std::size_t>(channel);
    range.last = std::min(range.last, l.samples);
    // A negative channel becomes a huge k in the conversion and is rejected by the same
    // comparison.
    if (k >= l.count() || !l.data || range.size() == 0) return m;
    // Each sample takes unitsize bytes, and bits[k] is the channel's bit within it: bit 11 is bit
    // 3 of byte 1. From here, in[i * u] is the byte of sample i that holds the channel.
    const std::uint8_t* in = l.bytes() + l.bits[k] / 8;
    const int shift = l.bits[k] % 8;
    const std::size_t u = l.unitsize;
    // Rising edges (where a sample is high after a low one); the high samples
    // and the whole high pulses between the first and the last rising edge.
    std::size_t edges = 0, first = 0, last = 0, highInCycles = 0, pulses = 0, pulseSamples = 0;
    // Start of the pulse now open. It is empty until a rise has been seen, so a pulse already high
    // at the start of the range is not taken for a whole one.
    std::optional<std::size_t> rose;
    // The first sample only sets the level; a range that begins high does not count as an edge.
    bool before = (in[range.first * u] >> shift) & 1;
    for (std::size_t i = range.first + 1; i < range.last; ++i) {
        const bool now = (in[i * u] >> shift) & 1;
        if (now && !before) {
            if (edges == 0) first = i;
            last = i;
            ++edges;
            rose = i;
        } else if (!now && before && rose) {
            ++pulses;
            pulseSamples += i - *rose;
            rose.reset();
        }
        // Counts from the first rising edge on, that sample included, and also beyond the last
        // edge; the surplus is taken off after the loop.
        if (edges > 0 && now) ++highInCycles;
        before = now;
    }
    m.edges = static_cast<double>(edges);
    if (edges >= 2) {
        // High samples from the last rising edge on belong to no whole cycle.
        for (std::size_t i = last; i < range.last && ((in[i * u] >> shift) & 1); ++i) --highInCycles;
        // For samples 0 1 1 0 0 1 1 0 the rises are at 1 and 5, so the span is 4 with one cycle.
        // Of the 4 high samples counted, the 2 from index 5 on are removed, which leaves a duty of
        // 0.5 and a period of 4 sample periods.
        const double cycles = static_cast<double>(edges - 1), span = static_cast<double>(last - first);
        m.period = span / cycles * l.dt;
        m.frequency = 1 / *m.period;
        m.duty = static_cast<double>(highInCycles) / span;
    }
    // One complete pulse is enough for a width, even where fewer than two rises leave the period
    // unset.
    if (pulses > 0) m.width = static_cast<double>(pulseSamples) / static_cast<double>(pulses) * l.dt;
    return m;
}

Measurements measureLogic(const Record& record, int channel) {
    return measureLogic(record, channel, SampleRange{0, record.logic.samples});
}

Measurements measure(const ChannelView& channel, SampleRange range, int threads) {
    range.last = std::min(range.last, channel.count);
    const std::size_t n = range.size();
    if (n == 0) return {};
    const float* x = channel.values + range.first;
    const int parts = partsFor(threads, n);
    // The values as fine codes, so one measurement serves codes and values alike.
    std::vector<float> largest(static_cast<std::size_t>(parts), 0.0f);
    // Each part finds its own largest magnitude and writes only its own element, so no locking is
    // needed.
    forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
        float m = 0;
        for (std::size_t i = a; i < b; ++i) m = std::max(m, std::fabs(x[i]));
        largest[static_cast<std::size_t>(p)] = m;
    });
    const double top = *std::max_element(largest.begin(), largest.end());
    // An infinite sample leaves no finite step to scale by, so nothing is measured.
    if (!std::isfinite(top)) return {};
    // The largest magnitude becomes code 2^24, matching the 24-bit significand of a float: a peak
    // of 2.0 gives a step of 2^-23. A channel of zeros has no peak to scale by and takes a step of
    // 1.
    const double step = top > 0 ? top / double(1 << 24) : 1.0, inverse = 1 / step;
    // Codes stay within ±2^24 and fit 32 bits. The copy takes 4 bytes for each sample of the range
    // while the measurement runs.
    std::vector<std::int32_t> codes(n);
    forParts(parts, 0, n, [&](int, std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) codes[i] = static_cast<std::int32_t>(std::lround(x[i] * inverse));
    });
    return measureCodes(codes.data(), n, step, channel.dt, parts);
}

Measurements measure(const ChannelView& channel, int threads) {
    return measure(channel, SampleRange{0, channel.count}, threads);
}

const std::array<Quantity, kQuantityCount>& quantities() {
    // Built once, on first use. A row's position is also its index in
    // MeasurementStatistics::figures, and there must be exactly kQuantityCount rows: missing ones
    // would be value-initialised and leave a null member pointer to be followed.
    static const std::array<Quantity, kQuantityCount> table{{
        {"max", "Maximum", &Measurements::max, Unit::Value},
        {"min", "Minimum", &Measurements::min, Unit::Value},
        {"pp", "Peak-peak", &Measurements::pp, Unit::Value},
        {"mean", "Mean", &Measurements::mean, Unit::Value},
        {"rms", "RMS", &Measurements::rms, Unit::Value},
        {"ac_rms", "AC RMS", &Measurements::ac_rms, Unit::Value},
        {"frequency", "Frequency", &Measurements::frequency, Unit::Hertz},
        {"period", "Period", &Measurements::period, Unit::Seconds},
        {"width", "+Width", &Measurements::width, Unit::Seconds},
        {"duty", "Duty", &Measurements::duty, Unit::Fraction},
        {"rise", "Rise 10-90%", &Measurements::rise, Unit::Seconds},
        {"fall", "Fall 90-10%", &Measurements::fall, Unit::Seconds},
        {"edges", "Rising edges", &Measurements::edges, Unit::Count},
    }};
    return table;
}

std::string formatSi(double value, const std::string& unit) {
    if (!std::isfinite(value)) return "--";
    static const char* const kPrefixes[] = {"f", "p", "n", "\u00b5", "m", "", "k", "M", "G", "T"};
    int exponent = 0;  // a multiple of 3 from -15 to 12
    // Zero is kept out because its logarithm is infinite. For 0.00047 the logarithm is about
    // -3.33, a third of it rounds down to -2 and the exponent is -6, so the text reads 470.0 with
    // the micro prefix.
    if (value != 0) exponent = static_cast<int>(std::floor(std::log10(std::fabs(value)) / 3)) * 3;
    // Values outside the prefixes keep the nearest one, so 5e-17 is shown as 0.050 f.
    exponent = std::clamp(exponent, -15, 12);
    double mantissa = value / std::pow(10.0, exponent);
    // Keeps four significant digits for mantissas from 1 to 999.9: 1.234, 12.34, 123.4.
    auto decimals = [](double v) { return std::fabs(v) < 10 ? 3 : std::fabs(v) < 100 ? 2 : 1; };
    // Beyond the prefixes the mantissa runs to hundreds of digits: the text is
    // sized to it.
    std::string text = console::format("%.*f", decimals(mantissa), mantissa);
    // Rounding may carry into the next prefix: 999.96 m is 1.000.
    if (std::fabs(std::atof(text.c_str())) >= 1000 && exponent < 12) {
        exponent += 3;
        // Computed again from the value, not from the rounded text, and the decimals are chosen
        // anew for the smaller mantissa.
        mantissa = value / std::pow(10.0, exponent);
        text = console::format("%.*f", decimals(mantissa), mantissa);
    }
    // Maps the exponents -15 to 12 to the indices 0 to 9; exponent 0 is index 5, the empty prefix.
    return text + " " + kPrefixes[(exponent + 15) / 3] + unit;
}

std::string formatValue(std::optional<double> value, Unit unit, const std::string& valueUnit) {
    if (!value || !std::isfinite(*value)) return "--";
    switch (unit) {
    case Unit::Value: return formatSi(*value, valueUnit);
    case Unit::Seconds: return formatSi(*value, "s");
    case Unit::Hertz: return formatSi(*value, "Hz");
    // The fraction is shown as a percentage: 0.4 becomes "40.00 %".
    case Unit::Fraction: return console::format("%.2f %%", *value * 100);
    case Unit::Count: return console::format("%.0f", *value);
    }
    // Reached only by a unit outside the cases above, each of which returns.
    return "--";
}

void RunningStats::add(double x) {
    // A single NaN or infinity would spoil the mean and deviation for good, so it is neither added
    // nor counted.
    if (!std::isfinite(x)) return;
    ++n_;
    if (n_ == 1) {
        // The first value sets both extremes, so whatever they held before does not matter.
        min_ = max_ = x;
    } else {
        min_ = std::min(min_, x);
        max_ = std::max(max_, x);
    }
    // Welford: no cancellation however many records are added.
    const double d = x - mean_;
    mean_ += d / static_cast<double>(n_);
    // Multiplies the deviation from the old mean by that from the new one, so the mean must be
    // updated first. After 2, adding 4 moves the mean to 3 and adds 2 * 1 = 2, for a deviation of
    // sqrt(2 / 2) = 1.
    m2_ += d * (x - mean_);
}

// Without any value added, this and the three getters below return nothing, not a zero that could
// pass for a measurement.
std::optional<double> RunningStats::mean() const { return n_ ? std::optional<double>(mean_) : std::nullopt; }
std::optional<double> RunningStats::min() const { return n_ ? std::optional<double>(min_) : std::nullopt; }
std::optional<double> RunningStats::max() const { return n_ ? std::optional<double>(max_) : std::nullopt; }
// Divides by n, not n - 1: the deviation of the values added themselves, which is 0 for a single
// one.
std::optional<double> RunningStats::stddev() const {
    return n_ ? std::optional<double>(std::sqrt(std::max(0.0, m2_ / static_cast<double>(n_)))) : std::nullopt;
}

void MeasurementStatistics::add(const Measurements& m) {
    // A figure that a measurement lacks is skipped, so the statistics of different quantities may
    // rest on different numbers of records.
    for (std::size_t q = 0; q < kQuantityCount; ++q)
        if (const auto& v = m.*(quantities()[q].field)) figures[q].add(*v);
}

void MeasurementStatistics::reset() {
    for (auto& f : figures) f.reset();
}

}  // namespace analysis
