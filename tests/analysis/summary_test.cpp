// The min/max summary against a plain scan of the same samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "analysis/summary.h"

namespace {

using analysis::ChannelSummary;
using analysis::MinMax;

// A given seed yields the same samples on each run, so a failure repeats. wide chooses 32-bit
// storage over 16-bit, which lets the tests run the summary on both sample widths.
Samples randomSamples(std::size_t n, bool wide, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples s;
    if (wide) {
        std::vector<std::int32_t> v(n);
        // The signed shift by 4 leaves values from -2^27 to 2^27 - 1.
        for (auto& x : v) x = static_cast<std::int32_t>(rng()) >> 4;  // beyond 16 bits, both signs
        s.assign(std::move(v));
    } else {
        std::vector<std::int16_t> v(n);
        for (auto& x : v) x = static_cast<std::int16_t>(rng());
        s.assign(std::move(v));
    }
    return s;
}

// first and last are inclusive and count strided samples, not raw ones, so last * stride must lie
// inside s. A run with last below first adds nothing and returns the MinMax as constructed.
MinMax plainScan(const Samples& s, std::size_t stride, std::size_t first, std::size_t last) {
    MinMax m;
    for (std::size_t i = first; i <= last; ++i) m.add(s[i * stride]);
    return m;
}

TEST(ChannelSummaryTest, AnyRunMatchesAPlainScan) {
    struct Case {
        std::size_t n, stride;
    };
    // Lengths around block and level boundaries; strides of the thinned lengths.
    const Case cases[] = {{1, 1},    {63, 1},    {64, 1},      {65, 1},     {64 * 8 + 3, 1}, {64 * 64 * 8, 1},
                          {100003, 1}, {100003, 3}, {200000, 80}, {81, 80},   {160, 80}};
    for (bool wide : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.n << " samples, stride " << c.stride << (wide ? ", wide" : ""));
            const Samples s = randomSamples(c.n, wide, static_cast<std::uint32_t>(c.n));
            const ChannelSummary sum(s, c.stride);
            // Rounds up, because a partial last stride still holds one sample: 81 samples at
            // stride 80 give 160 / 80 = 2, samples 0 and 80, and 160 samples also give 2.
            const std::size_t count = (c.n + c.stride - 1) / c.stride;
            ASSERT_EQ(sum.count(), count);
            std::mt19937 rng(7);
            // The fixed runs are the whole length, the first sample, the last one and the second
            // half. With a count of 1 they all become 0..0.
            std::vector<std::pair<std::size_t, std::size_t>> runs = {
                {0, count - 1}, {0, 0}, {count - 1, count - 1}, {count / 2, count - 1}};
            for (int i = 0; i < 300; ++i) {
                std::size_t a = rng() % count, b = rng() % count;
                runs.emplace_back(std::min(a, b), std::max(a, b));
            }
            for (auto [a, b] : runs) {
                const MinMax got = sum.range(s, a, b), want = plainScan(s, c.stride, a, b);
                ASSERT_EQ(got.lo, want.lo) << a << ".." << b;
                ASSERT_EQ(got.hi, want.hi) << a << ".." << b;
            }
        }
    }
}

TEST(ChannelSummaryTest, EmptyAndOutOfRangeRuns) {
    const Samples none;
    const ChannelSummary empty(none, 1);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_TRUE(empty.range(none, 0, 10).empty());
    const Samples s = randomSamples(100, false, 1);
    const ChannelSummary sum(s, 1);
    // A run that ends before it starts counts as empty, even though both ends lie within the
    // samples.
    EXPECT_TRUE(sum.range(s, 5, 4).empty());
    EXPECT_EQ(sum.range(s, 90, 1000).hi, plainScan(s, 1, 90, 99).hi);  // clipped to the last sample
}

TEST(ChannelSummaryTest, ThreadsGiveTheSameSummaryAndItStaysSmall) {
    const std::size_t n = (std::size_t{5} << 20) + 17;  // long enough to be split
    const Samples s = randomSamples(n, false, 3);
    // The last argument is the only difference, so unequal ranges can only come from how the work
    // is split.
    const ChannelSummary one(s, 1, 1), two(s, 1, 2);
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        std::size_t a = rng() % n, b = rng() % n;
        if (a > b) std::swap(a, b);
        const MinMax x = one.range(s, a, b), y = two.range(s, a, b);
        ASSERT_EQ(x.lo, y.lo);
        ASSERT_EQ(x.hi, y.hi);
    }
    // About 1/14 of the 16-bit codes it summarises.
    EXPECT_LE(two.bytes(), n * sizeof(std::int16_t) / 12);
}

TEST(SummarizeTest, EveryFilledSlot) {
    Record r;
    // Slots follow the position in ch_list, not the channel number: CH3 is in slot 1. The third
    // slot is filled but has no name in the list, so its summary must stay at count 0.
    r.ch_list = {"CH1", "CH3"};
    r.iWave[0] = randomSamples(1000, false, 1);
    r.iWave[1] = randomSamples(500, true, 2);
    r.iWave[2] = randomSamples(300, false, 3);  // older samples beyond ch_list
    const analysis::Summary sum = analysis::summarize(r, 2);
    EXPECT_EQ(sum.channels[0].count(), 1000u);
    EXPECT_EQ(sum.channels[1].count(), 500u);
    EXPECT_EQ(sum.channels[2].count(), 0u);
    EXPECT_EQ(sum.channels[1].range(r.iWave[1], 0, 499).lo, plainScan(r.iWave[1], 1, 0, 499).lo);
}

TEST(SummarizeTest, TheHomeSequenceOfAThinnedRecordIsSummarisedToo) {
    Record r;
    r.ch_list = {"CH1", "CH2"};
    r.iWave[0] = randomSamples(1001, false, 4);
    r.iWave[1] = randomSamples(1001, true, 5);
    // Without a third argument the home stride is 1 and no home summary is built.
    const analysis::Summary plain = analysis::summarize(r, 1);
    EXPECT_EQ(plain.homeStride, 1u);
    EXPECT_EQ(plain.home[0].count(), 0u);
    const analysis::Summary sum = analysis::summarize(r, 1, 10);
    ASSERT_EQ(sum.homeStride, 10u);
    for (std::size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        ASSERT_EQ(sum.home[s].count(), 101u);  // samples 0, 10, ..., 1000
        EXPECT_EQ(sum.home[s].stride(), 10u);
        // Indexes count thinned samples here, so 3..97 covers raw samples 30 to 970.
        const analysis::MinMax got = sum.home[s].range(r.iWave[s], 3, 97), want = plainScan(r.iWave[s], 10, 3, 97);
        EXPECT_EQ(got.lo, want.lo);
        EXPECT_EQ(got.hi, want.hi);
    }
}

}  // namespace
