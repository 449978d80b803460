// Math expressions on arbitrary text: parsed, and what parses is checked and
// computed over a small record of four channels. Only math::Error may come out,
// and what is computed is finite throughout.
#include <cmath>
#include <cstdint>
#include <string>

#include "analysis/math_expr.h"
#include "support/tone_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Record record = toneRecord(64, 1e-6, {{1.0, 2e4}, {0.5, 3e4}, {0.2, 1e4}, {2.0, 5e4}});
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const ValueChannel m = math::evaluate(text, record);
        if (m.values.size() != 64) __builtin_trap();
        for (float v : m.values)
            if (!std::isfinite(v)) __builtin_trap();
    } catch (const math::Error&) {
    }
    return 0;
}
