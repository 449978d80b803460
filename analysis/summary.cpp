// The min/max summary of a record's channels (see the header).
#include "analysis/summary.h"

#include <algorithm>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace analysis {

namespace {

// Below this many sequence entries a channel is summarised on the calling thread.
constexpr std::size_t kParallelFrom = std::size_t{1} << 22;

// The bounds count sequence entries, not samples: entry i is read at p[i * stride]. With from >=
// to nothing is added and the result stays empty (lo > hi), which changes nothing when merged into
// another MinMax, so callers need no check for empty ends.
template <class T>
MinMax scanStrided(const T* p, std::size_t from, std::size_t to, std::size_t stride) {
    MinMax m;
    for (std::size_t i = from; i < to; ++i) m.add(static_cast<std::int32_t>(p[i * stride]));
    return m;
}

template <class T>
MinMax scan(const Samples& samples, std::size_t from, std::size_t to, std::size_t stride);
// Each specialisation reads one storage width, so T has to agree with samples.isWide();
// scanSamples makes that choice.
template <>
MinMax scan<std::int16_t>(const Samples& s, std::size_t from, std::size_t to, std::size_t stride) {
    return scanStrided(s.narrow().data(), from, to, stride);
}
template <>
MinMax scan<std::int32_t>(const Samples& s, std::size_t from, std::size_t to, std::size_t stride) {
    return scanStrided(s.wide().data(), from, to, stride);
}

// One full block of consecutive 16-bit codes: eight lanes at a time.
inline MinMax fullBlock(const std::int16_t* p) {
#if defined(__SSE2__)
    // The loop below has no tail for leftover codes, so a block size that is not a multiple of 8
    // would read past the block.
    static_assert(ChannelSummary::kBlock % 8 == 0, "whole vectors per block");
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), hi = lo;
    for (std::size_t i = 8; i < ChannelSummary::kBlock; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        lo = _mm_min_epi16(lo, v);
        hi = _mm_max_epi16(hi, v);
    }
    // Across the eight lanes in three steps (halves, quarters, pairs): the
    // per-block reduction would otherwise cost as much as the block itself.
    lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
    hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
    lo = _mm_min_epi16(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1)));
    hi = _mm_max_epi16(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1)));
    // Each 32-bit lane now holds two candidates. The shift brings the upper one down beside the
    // lower; the zeros it moves in only reach upper halves, which are not read.
    lo = _mm_min_epi16(lo, _mm_srli_epi32(lo, 16));
    hi = _mm_max_epi16(hi, _mm_srli_epi32(hi, 16));
    // The cast keeps the low 16 bits and restores their sign, so negative codes survive.
    return {static_cast<std::int16_t>(_mm_cvtsi128_si32(lo)), static_cast<std::int16_t>(_mm_cvtsi128_si32(hi))};
#else
    return scanStrided(p, 0, ChannelSummary::kBlock, 1);
#endif
}

inline MinMax fullBlock(const std::int32_t* p) {
    // Seeding from p[0] relies on a full block; callers pass shorter ones to scanStrided.
    std::int32_t lo = p[0], hi = p[0];
    for (std::size_t i = 1; i < ChannelSummary::kBlock; ++i) {
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
    }
    return {lo, hi};
}

// Level-0 entries [from, to) of the sequence p[0], p[stride], ... of `count` entries.
template <class T>
void buildBlocks(const T* p, std::size_t count, std::size_t stride, std::size_t from, std::size_t to,
                 MinMax* out) {
    constexpr std::size_t B = ChannelSummary::kBlock;
    for (std::size_t b = from; b < to; ++b) {
        // The last block may be short: with 130 entries, block 2 covers 128 and 129 only.
        const std::size_t first = b * B, last = std::min(count, first + B);
        out[b] = stride == 1 && last - first == B ? fullBlock(p + first) : scanStrided(p, first, last, stride);
    }
}

// Level 0 split into contiguous parts, one per thread; the last part on the calling thread.
template <class T>
void buildLevel0(const T* p, std::size_t count, std::size_t stride, unsigned threads, std::vector<MinMax>& out) {
    const std::size_t blocks = out.size();
    if (threads < 2 || count < kParallelFrom) {
        buildBlocks(p, count, stride, 0, blocks, out.data());
        return;
    }
    std::vector<std::thread> workers;
    // Rounded up so the parts cover every block: 65536 blocks on 6 threads give 10923 each to five
    // workers and the remaining 10921 to the calling thread.
    const std::size_t per = (blocks + threads - 1) / threads;
    std::size_t from = 0;
    // The parts write disjoint entries of an already sized vector, so no lock is needed. `from`
    // advances only after a thread has started; on a failed start the break leaves it at the first
    // block nobody took.
    for (unsigned t = 0; t + 1 < threads && from + per < blocks; ++t, from += per) {
        try {
            workers.emplace_back(buildBlocks<T>, p, count, stride, from, from + per, out.data());
        } catch (const std::system_error&) {  // no thread to be had: the rest is done here
            break;
        }
    }
    buildBlocks(p, count, stride, from, blocks, out.data());
    // The workers use the caller's samples and output through raw pointers, so they must finish
    // before this returns.
    for (auto& w : workers) w.join();
}

}  // namespace

// The count rounds up because entry 0 is always taken: 10 samples at stride 4 give entries 0, 4
// and 8, so 3. A stride of 0 gives an empty summary.
ChannelSummary::ChannelSummary(const Samples& samples, std::size_t stride, unsigned threads)
    : count_(stride ? (samples.size() + stride - 1) / stride : 0), stride_(stride ? stride : 1) {
    if (count_ == 0) return;
    // Sized before the build, since buildLevel0 takes the number of blocks from the vector.
    levels_.emplace_back((count_ + kBlock - 1) / kBlock);
    if (samples.isWide())
        buildLevel0(samples.wide().data(), count_, stride_, threads, levels_[0]);
    else
        buildLevel0(samples.narrow().data(), count_, stride_, threads, levels_[0]);
    // Each pass shrinks the level eightfold, rounding up, until one entry is left: 1000 entries
    // give levels of 16, 2 and 1.
    while (levels_.back().size() > 1) {
        const std::vector<MinMax>& below = levels_.back();
        std::vector<MinMax> next((below.size() + kFan - 1) / kFan);
        for (std::size_t i = 0; i < below.size(); ++i) next[i / kFan].add(below[i]);
        // The push may reallocate levels_ and invalidate `below`, so it comes after the last read
        // of it.
        levels_.push_back(std::move(next));
    }
}

MinMax ChannelSummary::scanSamples(const Samples& samples, std::size_t from, std::size_t to) const {
    return samples.isWide() ? scan<std::int32_t>(samples, from, to, stride_)
                            : scan<std::int16_t>(samples, from, to, stride_);
}

// Entries [from, to) of a level: the unaligned ends from this level, the
// aligned middle from the next one.
MinMax ChannelSummary::scanLevels(std::size_t level, std::size_t from, std::size_t to) const {
    const std::vector<MinMax>& l = levels_[level];
    MinMax m;
    // Rounded inwards, so only whole groups go up a level: for [3, 30) entries 3..7 and 24..29 are
    // read here, and 8..23 as entries 1 and 2 of the next level.
    const std::size_t upFrom = (from + kFan - 1) / kFan, upTo = to / kFan;
    // Without a whole group inside the run the end loops would leave it: for [3, 5) the first
    // would run on to entry 7.
    if (level + 1 >= levels_.size() || upFrom >= upTo) {
        for (std::size_t i = from; i < to; ++i) m.add(l[i]);
        return m;
    }
    for (std::size_t i = from; i < upFrom * kFan; ++i) m.add(l[i]);
    m.add(scanLevels(level + 1, upFrom, upTo));
    for (std::size_t i = upTo * kFan; i < to; ++i) m.add(l[i]);
    return m;
}

// Takes an inclusive `last`, clamped to the sequence, and works half-open from there. Entries
// 100..999 are read as samples 100..127, blocks 2..14 and samples 960..999. The samples must be
// those the summary was built from, as the ends are read from them and the middle from the levels.
MinMax ChannelSummary::range(const Samples& samples, std::size_t first, std::size_t last) const {
    const std::size_t to = std::min(last + 1, count_);
    if (first >= to) return {};
    const std::size_t blockFrom = (first + kBlock - 1) / kBlock, blockTo = to / kBlock;
    // A run holding no whole block is at most 126 entries, so it is scanned directly.
    if (blockFrom >= blockTo || levels_.empty()) return scanSamples(samples, first, to);
    MinMax m = scanSamples(samples, first, blockFrom * kBlock);
    m.add(scanLevels(0, blockFrom, blockTo));
    m.add(scanSamples(samples, blockTo * kBlock, to));
    return m;
}

// Counts capacity rather than size, as that is what the vectors have allocated.
std::size_t ChannelSummary::bytes() const {
    std::size_t n = 0;
    for (const auto& l : levels_) n += l.capacity() * sizeof(MinMax);
    return n;
}

std::size_t Summary::bytes() const {
    std::size_t n = 0;
    for (const auto& c : channels) n += c.bytes();
    for (const auto& c : home) n += c.bytes();
    return n + logic.bytes();
}

// hardware_concurrency() may return 0 when the number is not known.
unsigned defaultThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Slots are summarised one after another; the threads are shared out within a slot. A homeStride
// of 0 counts as 1, which leaves `home` empty.
Summary summarize(const Record& record, unsigned threads, std::size_t homeStride) {
    Summary s;
    s.homeStride = std::max<std::size_t>(1, homeStride);
    for (std::size_t slot = 0; slot < record.channelCount(); ++slot) {
        s.channels[slot] = ChannelSummary(record.iWave[slot], 1, threads);
        if (s.homeStride > 1) s.home[slot] = ChannelSummary(record.iWave[slot], s.homeStride, threads);
    }
    if (!record.logic.empty()) s.logic = LogicSummary(record.logic, threads);
    return s;
}

int thinningFactor(long long points, int channels) {
    struct Row {
        long long points;
        int many, two, one;  // k >= 3, k = 2, k = 1
    };
    static constexpr Row kTable[] = {
        {20000000, 4, 4, 2},
        {100000000, 40, 20, 10},
        {200000000, 80, 40, 20},
    };
    // Lengths must match exactly: 100000000 points with two channels give 20, while one point
    // fewer gives 1.
    for (const Row& r : kTable)
        if (r.points == points) return channels >= 3 ? r.many : channels == 2 ? r.two : r.one;
    return 1;
}

Summary summarizeForDrawing(const Record& record) {
    // A record without points_num counts as 0 points, matches no row and is drawn whole.
    const int f = thinningFactor(record.points_num.value_or(0), static_cast<int>(record.channelCount()));
    return summarize(record, defaultThreads(), static_cast<std::size_t>(std::max(1, f)));
}

}  // namespace analysis
