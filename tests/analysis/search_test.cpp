// The search engine itself: the same hits whatever the chunks and threads (the
// seams between chunks), codes and values alike, the defaults it takes from
// the signal's state levels, a stop and a hit limit. What each condition finds
// is held to numpy in tests/python/test_search.py.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>

#include "analysis/channel_values.h"
#include "analysis/search.h"

namespace search = analysis::search;

// Named, not anonymous: the suite's files share one translation unit.
namespace search_cases {

// Synthetic records with known glitches, runts and edges are built here and searched under many
// settings, and the outcomes are compared with each other or with counts worked out from the
// signal. A table row becomes a condition, the condition and a record go to the search, and the
// result is checked hit by hit against a reference run. The noise generator has a fixed seed, so
// records built separately with the same length hold the same samples. Levels are in volts and
// times in seconds, and the tests share no changing state.
constexpr double kVoltsPerCode = 0.01;
constexpr double kSearchDt = 1e-9;

// A noisy clock of +-100 codes (period 100 samples) with a glitch every 997
// samples and a runt every 1499, `n` samples, 16- or 32-bit.
Record clock(std::size_t n, bool wide = false) {
    // A fixed seed makes the signal repeatable, which the comparison of narrow and wide records
    // depends on.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 4);
    std::vector<std::int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = (i % 100) < 50 ? -100 : 100;
        // Flipping two samples gives a pulse of about 2 ns at 1 ns a sample, inside the "<5ns"
        // limit of the glitch conditions.
        if (i % 997 < 2) v = -v;
        // Only the low half of the clock is lifted, to code 10 or 0.1 V: above the runt's low
        // level of -0.5 V but short of its high level of 0.5 V. This comes after the flip, so a
        // runt wins where both fall on one sample.
        if (i % 1499 >= 10 && i % 1499 < 20 && (i % 100) < 50) v = 10;
        codes[i] = static_cast<std::int32_t>(std::lround(v + noise(rng)));
    }
    Record r;
    r.ch_list = {"CH1"};
    r.points_num = static_cast<long long>(n);
    // With 1 V a division, 100 steps make one code 0.01 V, which kVoltsPerCode has to match. The
    // clock therefore swings between -1 V and 1 V, and code 10 is 0.1 V.
    r.steps_per_vdiv = 100;
    r.vdiv[0] = 1.0;
    r.dt[0] = kSearchDt;
    r.vunit[0] = "V";
    if (wide) r.iWave[0].assign(std::move(codes));
    else r.iWave[0].assign(std::vector<std::int16_t>(codes.begin(), codes.end()));
    return r;
}

// The key has to be a known one, as the lookup is dereferenced unchecked. An argument that cannot
// be read throws InvalidCondition from here, before any search runs.
search::Condition condition(const char* key, const char* argument) {
    return search::conditionFrom(*search::conditionNamed(key), argument);
}

// Times equal to within `slack` seconds (values in single precision cross a
// level a hair away from codes).
void expectSame(const search::Result& a, const search::Result& b, const std::string& what, double slack = 0) {
    // The loop below indexes both lists by the size of the first, so unequal counts must end the
    // comparison here. The assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.hits.size(), b.hits.size()) << what;
    for (std::size_t i = 0; i < a.hits.size(); ++i) {
        if (slack == 0) {
            EXPECT_DOUBLE_EQ(a.hits[i].start, b.hits[i].start) << what << " hit " << i;
            EXPECT_DOUBLE_EQ(a.hits[i].end, b.hits[i].end) << what << " hit " << i;
        } else {
            EXPECT_NEAR(a.hits[i].start, b.hits[i].start, slack) << what << " hit " << i;
            EXPECT_NEAR(a.hits[i].end, b.hits[i].end, slack) << what << " hit " << i;
        }
        EXPECT_EQ(a.hits[i].polarity, b.hits[i].polarity) << what << " hit " << i;
        // The relative part scales with the value, while the 1e-12 keeps a margin when the
        // expected value is zero.
        EXPECT_NEAR(a.hits[i].value, b.hits[i].value, 1e-12 + std::fabs(b.hits[i].value) * 1e-6) << what << " hit " << i;
    }
}

// A row sets either `level` or the pair `low` and `high`, in volts. A `time` of 0 means that the
// condition keeps whatever its argument gave.
struct Case {
    const char* key;
    const char* argument;
    std::optional<double> level, low, high;
    double hysteresis;
    double time;
};

// The runts sit at 0.1 V, only 2.5 noise deviations above a level of 0 V, so without hysteresis
// the noise crosses that level inside them. That is why the glitch row appears twice, with and
// without a band.
const Case kCases[] = {
    {"glitch", "<5ns", 0.0, {}, {}, 0.3, 0},
    {"glitch", "<5ns", 0.0, {}, {}, 0.0, 0},  // noise makes many
    {"edge", "either", 0.5, {}, {}, 0.2, 0},
    {"pulse", ">40ns", -0.2, {}, {}, 0.2, 0},
    {"runt", "either", {}, -0.5, 0.5, 0.2, 0},
    {"window", "leaving", {}, -0.8, 0.8, 0.1, 20e-9},
    {"window", "entering", {}, -0.5, 0.5, 0.1, 0},
    {"timeout", "45ns", 0.0, {}, {}, 0.3, 0},
};

// The levels are assigned even when empty, so the row alone decides them. The time is replaced
// only when positive; otherwise the 45 ns read from the timeout's argument would be lost.
search::Condition conditionOf(const Case& k) {
    search::Condition c = condition(k.key, k.argument);
    c.level = k.level;
    c.low = k.low;
    c.high = k.high;
    c.hysteresis = k.hysteresis;
    if (k.time > 0) c.time = k.time;
    return c;
}

}  // namespace search_cases

using namespace search_cases;

TEST(Search, ChunksAndThreadsFindTheSameHits) {
    const Record r = clock(300000);
    for (const Case& k : kCases) {
        const search::Condition c = conditionOf(k);
        search::Options one;
        one.threads = 1;
        // A chunk larger than the 300000 samples leaves no seam, which makes this run the
        // reference for the others.
        one.chunk = std::size_t(1) << 30;
        const search::Result whole = search::find(r, 0, c, one);
        EXPECT_FALSE(whole.hits.empty()) << k.key << " " << k.argument;
        // Chunks of odd sizes put seams inside pulses, runts and bands.
        for (std::size_t chunk : {4096u, 4099u, 65536u}) {
            // At 65536 samples a chunk the record divides into five, so eight threads also cover
            // having more threads than chunks.
            for (int threads : {1, 3, 8}) {
                search::Options o;
                o.threads = threads;
                o.chunk = chunk;
                expectSame(search::find(r, 0, c, o), whole,
                           std::string(k.key) + " chunk " + std::to_string(chunk) + " threads " + std::to_string(threads));
            }
        }
    }
}

TEST(Search, CodesOfEveryWidthAndValuesAgree) {
    const Record narrow = clock(50000), wide = clock(50000, true);
    const ValueChannel values = analysis::slotValues(narrow, 0);
    for (const Case& k : kCases) {
        const search::Condition c = conditionOf(k);
        const search::Result a = search::find(narrow, 0, c);
        expectSame(search::find(wide, 0, c), a, std::string("wide ") + k.key);
        // The slack is a millionth of a sample period, 1e-15 s.
        expectSame(search::find(analysis::view(values), c), a, std::string("values ") + k.key, 1e-6 * kSearchDt);
    }
}

TEST(Search, DefaultLevelsAreTheStateLevelsWithMeasuresBand) {
    const Record r = clock(100000);
    const analysis::Measurements m = analysis::measure(r, 0);
    // Both are optional and are dereferenced below, so the test has to end here if either is
    // absent.
    ASSERT_TRUE(m.top && m.base);
    const search::Result dflt = search::find(r, 0, condition("glitch", "<5ns"));
    EXPECT_NEAR(dflt.levels.level, (*m.top + *m.base) / 2, 1e-12);
    // With the top near 1 V and the base near -1 V this band is about 1.6 V wide, which the runts
    // at 0.1 V do not cross.
    EXPECT_NEAR(dflt.levels.hysteresis, 0.8 * (*m.top - *m.base), 1e-12);
    search::Condition given = condition("glitch", "<5ns");
    given.level = dflt.levels.level;
    given.hysteresis = dflt.levels.hysteresis;
    expectSame(search::find(r, 0, given), dflt, "the same levels given");
    // A lower bound rather than an exact count, because a flip near a clock edge changes the
    // number of short pulses. Flipped samples 46 and 47 of a period, for instance, make a short
    // high pulse and leave 48 and 49 as a short low one before the edge at 50.
    EXPECT_GE(dflt.hits.size(), 100000u / 997);

    // A level without a hysteresis: a band of four noise deviations (4 codes).
    search::Condition level = condition("glitch", "<5ns");
    level.level = 0.0;
    // This comes to 0.16 V, with one noise deviation, 0.04 V, as the tolerance for the estimate.
    EXPECT_NEAR(search::find(r, 0, level).levels.hysteresis, 4 * 4 * kVoltsPerCode, 0.04);
    // Runt levels default to 10 % and 90 %.
    const search::Result runts = search::find(r, 0, condition("runt", "positive"));
    EXPECT_NEAR(runts.levels.low, *m.base + 0.1 * (*m.top - *m.base), 1e-12);
    EXPECT_GT(runts.hits.size(), 0u);
}

TEST(Search, StopsAndLimits) {
    const Record r = clock(2000000);
    search::Condition c = condition("edge", "rising");
    c.level = 0.0;
    search::Options limited;
    limited.maxHits = 5;
    const search::Result first = search::find(r, 0, c, limited);
    EXPECT_EQ(first.hits.size(), 5u);
    EXPECT_TRUE(first.truncated);
    const search::Result all = search::find(r, 0, c);
    EXPECT_FALSE(all.truncated);
    // The limit has to keep the earliest hits in time, not whichever five a thread finds first.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(first.hits[i].start, all.hits[i].start);

    // Set before the search begins, so the outcome does not depend on timing.
    std::atomic<bool> stop{true};
    search::Options stopped;
    stopped.stop = &stop;
    const search::Result none = search::find(r, 0, c, stopped);
    EXPECT_TRUE(none.stopped);
    EXPECT_TRUE(none.hits.empty());

    search::Options range;
    range.samples = analysis::SampleRange{1000, 1300};
    const search::Result some = search::find(r, 0, c, range);
    for (const auto& h : some.hits) EXPECT_TRUE(h.first >= 1000 && h.last < 1300);
    // The clock rises at samples 1050, 1150 and 1250. The nearest glitches, at 997 and 1994, and
    // the runt at 1509 lie outside the range.
    EXPECT_EQ(some.hits.size(), 3u);
}

TEST(Search, RefusesWhatCannotBeSearched) {
    const Record r = clock(10000);
    search::Condition window = condition("window", "leaving");
    // Unlike glitch and runt, a window has no default levels. The condition can be built without
    // them and is refused only when searched.
    EXPECT_THROW(search::find(r, 0, window), search::InvalidCondition);
    window.low = 1.0;
    window.high = 0.5;
    EXPECT_THROW(search::find(r, 0, window), search::InvalidCondition);
    // A pulse width needs a comparison sign and may not be negative; both are refused while the
    // argument is read.
    EXPECT_THROW(condition("pulse", "20ns"), search::InvalidCondition);
    EXPECT_THROW(condition("pulse", "<-2ns"), search::InvalidCondition);
    // The condition itself is valid, but it applies to annotations, not to the samples of a
    // record.
    EXPECT_THROW(search::find(r, 0, condition("decoded", "rx-data")), search::InvalidCondition);
}

TEST(Search, ReadsTimesAndLevels) {
    struct Row {
        const char* text;
        double seconds;
    };
    for (const Row& t : {Row{"20ns", 20e-9}, Row{"1.5 us", 1.5e-6}, Row{"2e-3", 2e-3}, Row{"5\u00b5s", 5e-6},
                         Row{"3 ms", 3e-3}, Row{"10s", 10}})
        EXPECT_DOUBLE_EQ(search::parseSeconds(t.text, "t"), t.seconds) << t.text;
    // The whole text has to be used up, so "20nss" fails on its last letter, and "inf" is refused
    // although it reads as a number.
    for (const char* bad : {"", "ns", "20 parsecs", "inf", "-1ns", "20nss"})
        EXPECT_THROW(search::parseSeconds(bad, "t"), search::InvalidCondition) << bad;
    EXPECT_DOUBLE_EQ(search::parseValue("800 mV", "V", "l"), 0.8);
    EXPECT_DOUBLE_EQ(search::parseValue("-1.2", "V", "l"), -1.2);
    EXPECT_THROW(search::parseValue("800 mA", "V", "l"), search::InvalidCondition);
}

TEST(Search, DecodedAnnotationsMatchByClassAndText) {
    search::Condition c = condition("decoded", "rx-*");
    // The argument is matched against the annotation's class and this pattern against its texts;
    // both must match.
    c.text = "0x5?";
    const search::Annotation a{1e-6, 2e-6, 10, 20, "rx-data", {"0x55", "55"}};
    ASSERT_TRUE(search::annotationHit(c, a));
    EXPECT_EQ(search::annotationHit(c, a)->text, "0x55");
    EXPECT_FALSE(search::annotationHit(c, {0, 0, 0, 0, "tx-data", {"0x55"}}));
    EXPECT_FALSE(search::annotationHit(c, {0, 0, 0, 0, "rx-data", {"0x65"}}));
    // Letter case is ignored.
    EXPECT_TRUE(search::globMatch("*err*", "Frame ERROR"));
    EXPECT_FALSE(search::globMatch("a?c", "abbc"));
    EXPECT_TRUE(search::globMatch("", ""));
    // Trying every split for every star would take impractically long here, so this also guards
    // the matcher's running time.
    EXPECT_TRUE(search::globMatch(std::string(40, '*') + "b", std::string(10000, 'a') + "b"));
}

// A logic channel finds what the same levels as codes (0 and 100, the level
// half way, no hysteresis) find: its edges lie half way between samples.
TEST(Search, LogicChannelsAsTheirLevelsInCodes) {
    constexpr std::size_t n = 300000;
    std::vector<bool> level(n);
    // The long high stretch outlasts two chunks of 4099 samples, so at least one chunk holds no
    // edge and the state has to carry across it.
    for (std::size_t i = 0; i < n; ++i) level[i] = (i % 100) < 37 || (i % 997) < 3 || (i > 200000 && i < 210000);
    LogicChannels logic;
    logic.names = {"D0", "SDA"};
    logic.bits = {0, 5};
    logic.unitsize = 1;
    logic.samples = n;
    logic.dt = kSearchDt;
    logic.t0 = -1e-4;
    auto bytes = std::make_shared<LogicBytes>(n);
    // Channel 1 is bit 5, so the bytes are 0x21 or 0x01; bit 0 stays set to keep D0 constant.
    for (std::size_t i = 0; i < n; ++i) bytes->bytes[i] = static_cast<std::uint8_t>((level[i] ? 1 : 0) << 5 | 0x01);
    logic.data = bytes;
    std::vector<std::int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = level[i] ? 100 : 0;
    Record r;
    r.ch_list = {"CH1"};
    r.points_num = static_cast<long long>(n);
    r.steps_per_vdiv = 100;
    r.vdiv[0] = 1.0;
    r.dt[0] = kSearchDt;
    // A record's `hpos` is the time of its middle, while `t0` is that of the first logic sample.
    // Half the length, 1.5e-4 s, is added so that both start at -1e-4 s.
    r.hpos[0] = -1e-4 + n * kSearchDt / 2;
    r.iWave[0].assign(std::move(codes));
    for (const auto& [key, argument] : std::vector<std::pair<const char*, const char*>>{
             {"edge", "either"}, {"glitch", "<5ns"}, {"pulse", ">50ns"}, {"timeout", "70ns"}}) {
        search::Condition c = condition(key, argument);
        for (int threads : {1, 4}) {
            search::Options o;
            o.threads = threads;
            o.chunk = 4099;
            const search::Result bits = search::find(logic, 1, c, o);
            // Hides the outer vector of the same name, whose contents have already been moved into
            // the record.
            search::Condition codes = c;
            codes.level = 0.5;
            codes.hysteresis = 0;
            const search::Result asCodes = search::find(r, 0, codes, o);
            // Without this, two empty results would pass as equal.
            ASSERT_FALSE(bits.hits.empty()) << key;
            ASSERT_EQ(bits.hits.size(), asCodes.hits.size()) << key;
            for (std::size_t i = 0; i < bits.hits.size(); ++i) {
                EXPECT_NEAR(bits.hits[i].start, asCodes.hits[i].start, 1e-15) << key << " " << i;
                EXPECT_NEAR(bits.hits[i].end, asCodes.hits[i].end, 1e-15) << key << " " << i;
                EXPECT_EQ(bits.hits[i].polarity, asCodes.hits[i].polarity) << key << " " << i;
            }
        }
    }
    // The constant channel D0 has no edge; a runt is no logic condition.
    EXPECT_TRUE(search::find(logic, 0, condition("edge", "either")).hits.empty());
    EXPECT_THROW(search::find(logic, 1, condition("runt", "either")), search::InvalidCondition);
}
