// Filters and calculus over a whole record (see the header).
#include "analysis/filters.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "analysis/parallel.h"

namespace filters {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One second-order section of a pole pair z, conj(z), with its two zeros at
// z = -1 (low-pass) or +1 (high-pass), scaled to a gain of 1 in the pass band
// (at DC or at half the sample rate, which the bilinear transform keeps where
// the analog filter has them).
Section sectionOf(std::complex<double> pole, Pass pass) {
    Section s;
    s.a1 = -2 * pole.real();
    s.a2 = std::norm(pole);
    if (pass == Pass::Low) {
        const double g = (1 + s.a1 + s.a2) / 4;
        s.b0 = g, s.b1 = 2 * g, s.b2 = g;
    } else {
        const double g = (1 - s.a1 + s.a2) / 4;
        s.b0 = g, s.b1 = -2 * g, s.b2 = g;
    }
    return s;
}

// Transposed direct form II states of both sections.
struct State {
    double z[2][2] = {{0, 0}, {0, 0}};
};

// The states in which a constant input `level` gives a constant output (each
// section in its own steady state, fed the one before it).
State steadyState(const Sections& s, double level) {
    State st;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const Section& q = s[k];
        const double gain = (q.b0 + q.b1 + q.b2) / (1 + q.a1 + q.a2);
        st.z[k][0] = level * (gain - q.b0);
        st.z[k][1] = level * (q.b2 - q.a2 * gain);
        level *= gain;
    }
    return st;
}

// The filter over `count` inputs in(i) (i = 0, 1, ...), out(i, value) for each
// output. Both sections in one loop: the second works on a sample while the
// first already works on the next. Each state is updated as (b x + z) - a y,
// so only one multiply and one subtract wait for the output y.
template <class In, class Out>
inline void run(const Sections& s, State& st, std::size_t count, In in, Out out) {
    const double b00 = s[0].b0, b01 = s[0].b1, b02 = s[0].b2, a01 = s[0].a1, a02 = s[0].a2;
    const double b10 = s[1].b0, b11 = s[1].b1, b12 = s[1].b2, a11 = s[1].a1, a12 = s[1].a2;
    double z00 = st.z[0][0], z01 = st.z[0][1], z10 = st.z[1][0], z11 = st.z[1][1];
    for (std::size_t i = 0; i < count; ++i) {
        const double x = in(i);
        const double u = b00 * x + z00;
        z00 = (b01 * x + z01) - a01 * u;
        z01 = b02 * x - a02 * u;
        const double y = b10 * u + z10;
        z10 = (b11 * u + z11) - a11 * y;
        z11 = b12 * u - a12 * y;
        out(i, y);
    }
    st.z[0][0] = z00, st.z[0][1] = z01, st.z[1][0] = z10, st.z[1][1] = z11;
}

double largest(const State& st) {
    return std::max({std::fabs(st.z[0][0]), std::fabs(st.z[0][1]), std::fabs(st.z[1][0]), std::fabs(st.z[1][1])});
}

State sum(const State& a, const State& b) {
    State s;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j) s.z[k][j] = a.z[k][j] + b.z[k][j];
    return s;
}

// What the state st adds to outputs 0 .. count-1 with no input, added with
// add(i, value); returns the state after them. A stable filter forgets its
// state: once it has fallen below 1e-12 of where it started, the rest is left
// out (it is far below single precision) and the state is taken as zero.
template <class Add>
State decay(const Sections& s, State st, std::size_t count, Add add) {
    constexpr std::size_t kCheck = 256;
    const double floor = largest(st) * 1e-12;
    for (std::size_t from = 0; from < count; from += kCheck) {
        const std::size_t m = std::min(kCheck, count - from);
        run(s, st, m, [](std::size_t) { return 0.0; }, [&](std::size_t i, double v) { add(from + i, v); });
        if (largest(st) <= floor) return State();
    }
    return st;
}

// One pass of the filter from state st over count inputs, split into parts
// run side by side. By linearity each part's output is its output from rest
// plus what the true state at its start adds; the parts after the first run
// from rest at once, then get that correction, part after part, as the true
// states become known. Leaves st at the state after the last input.
template <class In, class Out, class Add>
void pass(const Sections& s, State& st, std::size_t count, In in, Out out, Add add, int threads) {
    const int parts = analysis::partsFor(threads, count);
    std::vector<State> ends(static_cast<std::size_t>(parts));
    std::vector<std::pair<std::size_t, std::size_t>> spans(static_cast<std::size_t>(parts));
    analysis::forParts(parts, 0, count, [&](int p, std::size_t a, std::size_t b) {
        State part = p == 0 ? st : State();
        run(s, part, b - a, [&](std::size_t i) { return in(a + i); }, [&](std::size_t i, double v) { out(a + i, v); });
        ends[static_cast<std::size_t>(p)] = part;
        spans[static_cast<std::size_t>(p)] = {a, b};
    });
    State state = ends[0];
    for (std::size_t p = 1; p < ends.size(); ++p) {
        const auto [a, b] = spans[p];
        state = sum(ends[p], decay(s, state, b - a, [&](std::size_t i, double v) { add(a + i, v); }));
    }
    st = state;
}

}  // namespace

Sections butterworth(Pass pass, double cutoff, double sampleRate) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate) || !(cutoff > 0) || !(cutoff < sampleRate / 2))
        throw std::invalid_argument("the cutoff must lie above 0 and below half the sample rate");
    // The analog cutoff that the bilinear transform maps onto `cutoff`, in
    // units of twice the sample rate.
    const double k = std::tan(kPi * cutoff / sampleRate);
    Sections s;
    // The prototype's poles in the upper half plane, at 5/8 and 7/8 of pi.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::complex<double> p = std::polar(1.0, kPi * static_cast<double>(5 + 2 * i) / 8);
        const std::complex<double> analog = pass == Pass::Low ? k * p : k / p;
        s[i] = sectionOf((1.0 + analog) / (1.0 - analog), pass);
    }
    return s;
}

void filtfilt(const Sections& s, const float* x, float* y, std::size_t n, int threads) {
    if (n <= kPad)
        throw std::invalid_argument("filtering needs more than " + std::to_string(kPad) + " samples");
    // The odd extensions, taken before y (which may be x) is written.
    std::array<double, kPad> left{}, right{};
    const double first = x[0], last = x[n - 1];
    for (std::size_t i = 0; i < kPad; ++i) {
        left[i] = 2 * first - x[kPad - i];  // in time order
        right[i] = 2 * last - x[n - 2 - i];
    }
    State st = steadyState(s, left[0]);
    run(s, st, kPad, [&](std::size_t i) { return left[i]; }, [](std::size_t, double) {});
    pass(
        s, st, n, [&](std::size_t i) { return static_cast<double>(x[i]); },
        [&](std::size_t i, double v) { y[i] = static_cast<float>(v); },
        [&](std::size_t i, double v) { y[i] = static_cast<float>(y[i] + v); }, threads);
    std::array<double, kPad> tail{};
    run(s, st, kPad, [&](std::size_t i) { return right[i]; }, [&](std::size_t i, double v) { tail[i] = v; });

    // Backward from the end of the padded forward output.
    st = steadyState(s, tail[kPad - 1]);
    run(s, st, kPad, [&](std::size_t i) { return tail[kPad - 1 - i]; }, [](std::size_t, double) {});
    float* back = y + n - 1;  // sample i of the backward pass is y[n - 1 - i]
    pass(
        s, st, n, [&](std::size_t i) { return static_cast<double>(*(back - i)); },
        [&](std::size_t i, double v) { *(back - i) = static_cast<float>(v); },
        [&](std::size_t i, double v) { *(back - i) = static_cast<float>(*(back - i) + v); }, threads);
}

void derivative(const float* x, float* y, std::size_t n, double dt, int threads) {
    if (n < 2) throw std::invalid_argument("a derivative needs at least 2 samples");
    const double inv = 1 / dt, half = 0.5 / dt;
    analysis::forParts(analysis::partsFor(threads, n), 0, n, [&](int, std::size_t a, std::size_t b) {
        std::size_t i = a;
        if (i == 0) y[i++] = static_cast<float>((double(x[1]) - x[0]) * inv);
        const std::size_t inner = std::min(b, n - 1);
        for (; i < inner; ++i) y[i] = static_cast<float>((double(x[i + 1]) - x[i - 1]) * half);
        if (i == n - 1 && i < b) y[i] = static_cast<float>((double(x[n - 1]) - x[n - 2]) * inv);
    });
}

void integral(const float* x, float* y, std::size_t n, double dt, int threads) {
    if (n == 0) return;
    const int parts = analysis::partsFor(threads, n);
    const double h = dt / 2;
    // Each part's own sum first, then each part from the sum of those before it.
    std::vector<double> sums(static_cast<std::size_t>(parts), 0.0);
    analysis::forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
        double acc = 0;
        for (std::size_t i = std::max<std::size_t>(a, 1); i < b; ++i) acc += double(x[i - 1]) + x[i];
        sums[static_cast<std::size_t>(p)] = acc * h;
    });
    analysis::forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
        double acc = 0;
        for (int q = 0; q < p; ++q) acc += sums[static_cast<std::size_t>(q)];
        std::size_t i = a;
        if (i == 0) y[i++] = 0;
        // The part's trapezoids summed before scaling, as its total was.
        double run = 0;
        for (; i < b; ++i) {
            run += double(x[i - 1]) + x[i];
            y[i] = static_cast<float>(acc + run * h);
        }
    });
}

void runningMean(const float* x, float* y, std::size_t n, std::size_t width, int threads) {
    if (width == 0) throw std::invalid_argument("a running mean needs a width of at least 1");
    if (n == 0) return;
    const std::size_t before = width / 2, after = (width - 1) / 2;
    auto lowOf = [&](std::size_t i) { return i > before ? i - before : 0; };
    auto highOf = [&](std::size_t i) { return std::min(n - 1, i + after); };
    analysis::forParts(analysis::partsFor(threads, n), 0, n, [&](int, std::size_t a, std::size_t b) {
        if (a >= b) return;
        std::size_t lo = lowOf(a), hi = highOf(a);
        double sum = 0;
        for (std::size_t k = lo; k <= hi; ++k) sum += x[k];
        for (std::size_t i = a;;) {
            y[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
            if (++i == b) break;
            const std::size_t lo2 = lowOf(i), hi2 = highOf(i);
            if (lo2 > lo) sum -= x[lo];
            if (hi2 > hi) sum += x[hi2];
            lo = lo2, hi = hi2;
        }
    });
}

}  // namespace filters
