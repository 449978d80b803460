// The memory budget: what a capture or a load needs against the tightest of
// the limits the host reports, refused in one line that names both figures.
#include <gtest/gtest.h>

#include "record/memory_budget.h"

namespace {

constexpr std::uint64_t MB = 1000000;

TEST(MemoryBudget, RefusesWhatTheTightestLimitCannotGiveNamingBothFigures) {
    struct Case {
        const char* name;
        memory::Limits limits;
        std::uint64_t need;
        const char* refusal;  // nullptr: granted
    } cases[] = {
        {"no limit known", {}, 1u << 30, nullptr},
        {"fits the available memory", {4000 * MB, {}, {}}, 1600 * MB, nullptr},
        {"exactly what is left", {1600 * MB, {}, {}}, 1600 * MB, nullptr},
        {"beyond the available memory", {1100 * MB, {}, {}}, 1600 * MB,
         "Not enough memory for the capture: it needs 1600 MB, the machine can give 1100 MB (available memory)"},
        {"the address-space limit is the tighter", {4000 * MB, {}, 900 * MB}, 1600 * MB,
         "Not enough memory for the capture: it needs 1600 MB, the machine can give 900 MB (address-space limit)"},
        {"the cgroup limit is the tighter", {4000 * MB, 700 * MB, 900 * MB}, 1600 * MB,
         "Not enough memory for the capture: it needs 1600 MB, the machine can give 700 MB (cgroup memory limit)"},
        // A byte over must not read as a fit: the need rounds up, the headroom down.
        {"one byte over", {100 * MB + 999999, {}, {}}, 100 * MB + 1000000,
         "Not enough memory for the capture: it needs 101 MB, the machine can give 100 MB (available memory)"},
        {"nothing left", {{}, {}, 0}, 1,
         "Not enough memory for the capture: it needs 1 MB, the machine can give 0 MB (address-space limit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal) {
            EXPECT_NO_THROW(memory::require(c.need, "the capture", c.limits));
            continue;
        }
        try {
            memory::require(c.need, "the capture", c.limits);
            ADD_FAILURE() << "granted";
        } catch (const memory::NotEnoughMemory& e) {
            EXPECT_STREQ(e.what(), c.refusal);
            EXPECT_EQ(e.needed, c.need);
        }
    }
}

TEST(MemoryBudget, TheHostReportsItsAvailableMemory) {
    // Linux always has MemAvailable; whatever else limits this process, the
    // tightest figure is at most that.
    const memory::Limits now = memory::currentLimits();
    ASSERT_TRUE(now.available);
    EXPECT_GT(*now.available, 0u);
    const auto h = memory::tightest(now);
    ASSERT_TRUE(h);
    EXPECT_LE(h->bytes, *now.available);
}

}  // namespace
