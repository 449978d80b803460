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

bool stopped(Stop stop) { return stop && stop->load(std::memory_order_relaxed); }

// A source read front to back, a stretch at a time; an index before the
// stretch held costs reading a stretch again.
class Cursor {
public:
    Cursor(const Source& source, std::size_t n) : source_(source), n_(n) {}
    float operator[](std::size_t i) {
        if (i < from_ || i >= from_ + count_) {
            from_ = i;
            count_ = std::min(kSourceStretch, n_ - i);
            source_(from_, count_, values_.data());
        }
        return values_[i - from_];
    }

private:
    const Source& source_;
    std::size_t n_, from_ = 0, count_ = 0;
    std::array<float, kSourceStretch> values_;
};

// f(from, to) over [a, b) a stretch of kStopEvery at a time, looking at stop
// before each; false when it stopped.
template <class F>
bool inStretches(std::size_t a, std::size_t b, Stop stop, F&& f) {
    for (std::size_t from = a; from < b; from += kStopEvery) {
        if (stopped(stop)) return false;
        f(from, std::min(b, from + kStopEvery));
    }
    return true;
}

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

// The sections in direct form I: each output from the section's last two
// inputs and outputs. The second section's inputs are the first one's
// outputs, so the cascade remembers six values.
struct State {
    double x1 = 0, x2 = 0;  // the last two inputs
    double u1 = 0, u2 = 0;  // the first section's last two outputs
    double y1 = 0, y2 = 0;  // the second section's last two outputs
};

// The state in which a constant input `level` has gone on for ever: every
// section in its own steady state (the padded record starts there).
State steadyState(const Sections& s, double level) {
    auto gain = [](const Section& q) { return (q.b0 + q.b1 + q.b2) / (1 + q.a1 + q.a2); };
    State st;
    st.x1 = st.x2 = level;
    st.u1 = st.u2 = level * gain(s[0]);
    st.y1 = st.y2 = st.u1 * gain(s[1]);
    return st;
}

// The filter over `count` inputs in(i) (i = 0, 1, ...), out(i, value) for each
// output. Both sections in one loop: the second works on a sample while the
// first already works on the next. Only the last multiply and subtract of
// each output wait for the output before it; the rest is done meanwhile.
template <class In, class Out>
inline void run(const Sections& s, State& st, std::size_t count, In in, Out out) {
    const double b00 = s[0].b0, b01 = s[0].b1, b02 = s[0].b2, a01 = s[0].a1, a02 = s[0].a2;
    const double b10 = s[1].b0, b11 = s[1].b1, b12 = s[1].b2, a11 = s[1].a1, a12 = s[1].a2;
    double x1 = st.x1, x2 = st.x2, u1 = st.u1, u2 = st.u2, y1 = st.y1, y2 = st.y2;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = in(i);
        const double f = b00 * x + b01 * x1 + b02 * x2 - a02 * u2;
        const double u = f - a01 * u1;
        const double g = b10 * u + b11 * u1 + b12 * u2 - a12 * y2;
        const double y = g - a11 * y1;
        x2 = x1, x1 = x, u2 = u1, u1 = u, y2 = y1, y1 = y;
        out(i, y);
    }
    st = {x1, x2, u1, u2, y1, y2};
}

double largest(const State& st) {
    return std::max({std::fabs(st.x1), std::fabs(st.x2), std::fabs(st.u1), std::fabs(st.u2), std::fabs(st.y1),
                     std::fabs(st.y2)});
}

State sum(const State& a, const State& b) {
    return {a.x1 + b.x1, a.x2 + b.x2, a.u1 + b.u1, a.u2 + b.u2, a.y1 + b.y1, a.y2 + b.y2};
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

// Two stretches of one pass at once, each in its own lane of a vector: the
// recursion is a chain of dependent steps, and a core that waits on one chain
// has room for a second. Stretch k runs from state st[k] over inputs
// in(from[k] + i), i < count.
typedef double Lanes __attribute__((vector_size(16)));

template <class In, class Out>
void runPair(const Sections& s, State (&st)[2], const std::size_t (&from)[2], std::size_t count, In in, Out out) {
    auto splat = [](double v) { return Lanes{v, v}; };
    const Lanes b00 = splat(s[0].b0), b01 = splat(s[0].b1), b02 = splat(s[0].b2), a01 = splat(s[0].a1),
                a02 = splat(s[0].a2), b10 = splat(s[1].b0), b11 = splat(s[1].b1), b12 = splat(s[1].b2),
                a11 = splat(s[1].a1), a12 = splat(s[1].a2);
    Lanes x1{st[0].x1, st[1].x1}, x2{st[0].x2, st[1].x2}, u1{st[0].u1, st[1].u1}, u2{st[0].u2, st[1].u2},
        y1{st[0].y1, st[1].y1}, y2{st[0].y2, st[1].y2};
    const std::size_t p = from[0], q = from[1];
    for (std::size_t i = 0; i < count; ++i) {
        const Lanes x{in(p + i), in(q + i)};
        const Lanes f = b00 * x + b01 * x1 + b02 * x2 - a02 * u2;
        const Lanes u = f - a01 * u1;
        const Lanes g = b10 * u + b11 * u1 + b12 * u2 - a12 * y2;
        const Lanes y = g - a11 * y1;
        x2 = x1, x1 = x, u2 = u1, u1 = u, y2 = y1, y1 = y;
        out(p + i, y[0]);
        out(q + i, y[1]);
    }
    for (int k = 0; k < 2; ++k) st[k] = {x1[k], x2[k], u1[k], u2[k], y1[k], y2[k]};
}

// One pass of the filter from state st over count inputs, split into parts
// run side by side (two to a thread, in the lanes of runPair). By linearity
// each part's output is its output from rest plus what the true state at its
// start adds; the parts after the first run from rest at once, then get that
// correction, part after part, as the true states become known. Leaves st at
// the state after the last input.
template <class In, class Out, class Add>
void pass(const Sections& s, State& st, std::size_t count, In in, Out out, Add add, int threads, Stop stop) {
    if (count < analysis::kParallelFrom) {
        run(s, st, count, in, out);
        return;
    }
    const int workers = analysis::partsFor(threads, count);
    const std::size_t parts = 2 * static_cast<std::size_t>(workers);
    auto bound = [&](std::size_t k) { return count / parts * k + std::min(count % parts, k); };
    std::vector<State> ends(parts);
    analysis::forParts(workers, 0, static_cast<std::size_t>(workers), [&](int, std::size_t w0, std::size_t w1) {
        for (std::size_t w = w0; w < w1; ++w) {
            State pair[2] = {w == 0 ? st : State(), State()};
            const std::size_t from[2] = {bound(2 * w), bound(2 * w + 1)};
            const std::size_t n0 = from[1] - from[0], n1 = bound(2 * w + 2) - from[1];
            const std::size_t both = std::min(n0, n1);
            const bool whole = inStretches(0, both, stop, [&](std::size_t a, std::size_t b) {
                const std::size_t at[2] = {from[0] + a, from[1] + a};
                runPair(s, pair, at, b - a, in, out);
            });
            if (!whole) return;
            // Parts differ in length by a sample at most.
            for (std::size_t k = 0; k < 2; ++k) {
                const std::size_t n = k ? n1 : n0, at = from[k] + both;
                run(s, pair[k], n - both, [&](std::size_t i) { return in(at + i); },
                    [&](std::size_t i, double v) { out(at + i, v); });
                ends[2 * w + k] = pair[k];
            }
        }
    });
    if (stopped(stop)) return;
    State state = ends[0];
    for (std::size_t k = 1; k < parts; ++k) {
        const std::size_t a = bound(k), b = bound(k + 1);
        state = sum(ends[k], decay(s, state, b - a, [&](std::size_t i, double v) { add(a + i, v); }));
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

bool singular(const Sections& s) {
    return std::any_of(s.begin(), s.end(), [](const Section& q) { return !(1 + q.a1 + q.a2 > 0); });
}

void filtfilt(const Sections& s, const float* x, float* y, std::size_t n, int threads, Stop stop) {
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
        [&](std::size_t i, double v) { y[i] = static_cast<float>(y[i] + v); }, threads, stop);
    if (stopped(stop)) return;
    std::array<double, kPad> tail{};
    run(s, st, kPad, [&](std::size_t i) { return right[i]; }, [&](std::size_t i, double v) { tail[i] = v; });

    // Backward from the end of the padded forward output.
    st = steadyState(s, tail[kPad - 1]);
    run(s, st, kPad, [&](std::size_t i) { return tail[kPad - 1 - i]; }, [](std::size_t, double) {});
    float* back = y + n - 1;  // sample i of the backward pass is y[n - 1 - i]
    pass(
        s, st, n, [&](std::size_t i) { return static_cast<double>(*(back - i)); },
        [&](std::size_t i, double v) { *(back - i) = static_cast<float>(v); },
        [&](std::size_t i, double v) { *(back - i) = static_cast<float>(*(back - i) + v); }, threads, stop);
}

Source arraySource(const float* x) {
    return [x](std::size_t from, std::size_t count, float* out) { std::copy(x + from, x + from + count, out); };
}

void derivative(const Source& source, float* y, std::size_t n, double dt, int threads, Stop stop) {
    if (n < 2) throw std::invalid_argument("a derivative needs at least 2 samples");
    const double inv = 1 / dt, half = 0.5 / dt;
    analysis::forParts(analysis::partsFor(threads, n), 0, n, [&](int, std::size_t a, std::size_t b) {
        Cursor x(source, n);
        inStretches(a, b, stop, [&](std::size_t from, std::size_t to) {
            std::size_t i = from;
            if (i == 0) y[i++] = static_cast<float>((double(x[1]) - x[0]) * inv);
            const std::size_t inner = std::min(to, n - 1);
            for (; i < inner; ++i) y[i] = static_cast<float>((double(x[i + 1]) - x[i - 1]) * half);
            if (i == n - 1 && i < to) y[i] = static_cast<float>((double(x[n - 1]) - x[n - 2]) * inv);
        });
    });
}

void integral(const Source& source, float* y, std::size_t n, double dt, int threads, Stop stop) {
    if (n == 0) return;
    const int parts = analysis::partsFor(threads, n);
    const double h = dt / 2;
    // Each part's own sum first, then each part from the sum of those before it.
    std::vector<double> sums(static_cast<std::size_t>(parts), 0.0);
    analysis::forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
        Cursor x(source, n);
        double acc = 0;
        inStretches(std::max<std::size_t>(a, 1), b, stop, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) acc += double(x[i - 1]) + x[i];
        });
        sums[static_cast<std::size_t>(p)] = acc * h;
    });
    if (stopped(stop)) return;
    analysis::forParts(parts, 0, n, [&](int p, std::size_t a, std::size_t b) {
        Cursor x(source, n);
        double acc = 0;
        for (int q = 0; q < p; ++q) acc += sums[static_cast<std::size_t>(q)];
        if (a == 0) y[0] = 0;
        // The part's trapezoids summed before scaling, as its total was.
        double run = 0;
        inStretches(std::max<std::size_t>(a, 1), b, stop, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                run += double(x[i - 1]) + x[i];
                y[i] = static_cast<float>(acc + run * h);
            }
        });
    });
}

void runningMean(const Source& source, float* y, std::size_t n, std::size_t width, int threads, Stop stop) {
    if (width == 0) throw std::invalid_argument("a running mean needs a width of at least 1");
    if (n == 0) return;
    const std::size_t before = width / 2, after = (width - 1) / 2;
    auto lowOf = [&](std::size_t i) { return i > before ? i - before : 0; };
    auto highOf = [&](std::size_t i) { return std::min(n - 1, i + after); };
    analysis::forParts(analysis::partsFor(threads, n), 0, n, [&](int, std::size_t a, std::size_t b) {
        if (a >= b) return;
        // The window's leading and trailing edges, each read front to back.
        Cursor lead(source, n), trail(source, n);
        std::size_t lo = lowOf(a), hi = highOf(a);
        double sum = 0;
        for (std::size_t k = lo; k <= hi; ++k) sum += lead[k];
        for (std::size_t i = a;;) {
            if ((i - a) % kStopEvery == 0 && stopped(stop)) break;
            y[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
            if (++i == b) break;
            const std::size_t lo2 = lowOf(i), hi2 = highOf(i);
            if (lo2 > lo) sum -= trail[lo];
            if (hi2 > hi) sum += lead[hi2];
            lo = lo2, hi = hi2;
        }
    });
}

}  // namespace filters
