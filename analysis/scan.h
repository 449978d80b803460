// What measure and search share when they walk a channel's samples: finding the
// next (or last) sample beyond a band, a block of samples at a time, and the
// deviation of the noise from neighbouring samples. Codes (16- and 32-bit) and
// values (float) alike; for values a NaN is never beyond anything.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace analysis::sweep {

// Deviation of white noise estimated from neighbouring samples: the median
// step over a spread of stretches, scaled to a standard deviation. Slopes and
// edges are a small part of the steps of a well-sampled signal, so they leave
// the median alone.
template <class T>
double noiseOf(const T* x, std::size_t n) {
    constexpr std::size_t kStretches = 256, kStretch = 1024;
    if (n < 2) return 0;
    std::vector<double> steps;
    auto take = [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a + 1; i < b; ++i) {
            const double d = std::fabs(static_cast<double>(x[i]) - static_cast<double>(x[i - 1]));
            if (std::isfinite(d)) steps.push_back(d);
        }
    };
    if (n <= kStretches * kStretch) {
        steps.reserve(n);
        take(0, n);
    } else {
        steps.reserve(kStretches * kStretch);
        for (std::size_t s = 0; s < kStretches; ++s) {
            const std::size_t a = (n - kStretch) / (kStretches - 1) * s;
            take(a, a + kStretch);
        }
    }
    if (steps.empty()) return 0;
    auto median = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), median, steps.end());
    // The median of |a - b| for two normal samples of deviation s is 0.954 s.
    return *median / 0.9539;
}

#if defined(__SSE2__)
namespace simd {
inline __m128i load(const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128 load(const float* p) { return _mm_loadu_ps(p); }
inline __m128i splat(std::int16_t v) { return _mm_set1_epi16(v); }
inline __m128i splat(std::int32_t v) { return _mm_set1_epi32(v); }
inline __m128 splat(float v) { return _mm_set1_ps(v); }
// Lanes with v > above (when High) or v <= below (when Low).
template <bool Low, bool High>
inline __m128i beyond(__m128i v, __m128i below, __m128i above, std::int16_t) {
    __m128i any = _mm_setzero_si128();
    if (High) any = _mm_or_si128(any, _mm_cmpgt_epi16(v, above));
    if (Low) any = _mm_or_si128(any, _mm_xor_si128(_mm_cmpgt_epi16(v, below), _mm_set1_epi32(-1)));
    return any;
}
template <bool Low, bool High>
inline __m128i beyond(__m128i v, __m128i below, __m128i above, std::int32_t) {
    __m128i any = _mm_setzero_si128();
    if (High) any = _mm_or_si128(any, _mm_cmpgt_epi32(v, above));
    if (Low) any = _mm_or_si128(any, _mm_xor_si128(_mm_cmpgt_epi32(v, below), _mm_set1_epi32(-1)));
    return any;
}
template <bool Low, bool High>
inline __m128i beyond(__m128 v, __m128 below, __m128 above, float) {
    __m128 any = _mm_setzero_ps();
    if (High) any = _mm_or_ps(any, _mm_cmpgt_ps(v, above));
    if (Low) any = _mm_or_ps(any, _mm_cmple_ps(v, below));
    return _mm_castps_si128(any);
}
}  // namespace simd
#endif

// Whether v lies beyond the band: v > above (when High) or v <= below (when Low).
template <bool Low, bool High, class T>
inline bool beyond(T v, T below, T above) {
    return (High && v > above) || (Low && v <= below);
}

// First index k in [i, end) with x[k] > above (when High) or x[k] <= below
// (when Low); end when there is none. Whole blocks are tested at once, the
// block that holds the hit one sample at a time.
template <bool Low, bool High, class T>
std::size_t findOutside(const T* x, std::size_t i, std::size_t end, T below, T above) {
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 16 / sizeof(T), kBlock = 4 * kLanes;
    const auto hi = simd::splat(above), lo = simd::splat(below);
    for (; i + kBlock <= end; i += kBlock) {
        __m128i any = _mm_setzero_si128();
        for (std::size_t v = 0; v < 4; ++v)
            any = _mm_or_si128(any, simd::beyond<Low, High>(simd::load(x + i + v * kLanes), lo, hi, T()));
        if (_mm_movemask_epi8(any)) break;
    }
#endif
    for (; i < end; ++i)
        if (beyond<Low, High>(x[i], below, above)) return i;
    return end;
}

// Last index k in [from, i) with x[k] > above (when High) or x[k] <= below
// (when Low); the search runs backwards from i, a block at a time. `from` - 1
// (which may wrap) when there is none.
template <bool Low, bool High, class T>
std::size_t findLastOutside(const T* x, std::size_t from, std::size_t i, T below, T above) {
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 16 / sizeof(T), kBlock = 4 * kLanes;
    const auto hi = simd::splat(above), lo = simd::splat(below);
    for (; i >= from + kBlock; i -= kBlock) {
        __m128i any = _mm_setzero_si128();
        for (std::size_t v = 0; v < 4; ++v)
            any = _mm_or_si128(any, simd::beyond<Low, High>(simd::load(x + i - kBlock + v * kLanes), lo, hi, T()));
        if (_mm_movemask_epi8(any)) break;
    }
#endif
    while (i > from && !beyond<Low, High>(x[i - 1], below, above)) --i;
    return i - 1;
}

}  // namespace analysis::sweep
