// The capture path (status poll, header reply, block transfer, decoding) on
// arbitrary instrument replies, through the scripted session. The first byte
// gives the number of channels (bits 0-1, plus one) and the size of the pieces
// the block bytes arrive in (the rest); the input after it holds one record per
// channel, separated by "|KV|": a header reply up to its first line feed, then
// the bytes that follow it on the wire.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "driver/console.h"
#include "driver/dso.h"
#include "support/scripted_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int channels = 1 + (data[0] & 3);
    const std::size_t piece = 1 + (data[0] >> 2) * 97u;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto owned = std::make_unique<ScriptedSession>();
    ScriptedSession& s = *owned;
    s.replies.push_back("Maker,VX2204A,SN0001,1.0");  // a four-channel model
    for (int ch = 1; ch <= 4; ++ch) s.fixedReplies.push_back({":ACQ" + std::to_string(ch) + ":STAT?", "1"});
    for (int ch = 0; ch < channels && !rest.empty(); ++ch) {
        const std::size_t mark = rest.find("|KV|");
        const std::string_view record = rest.substr(0, mark);
        rest = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 4);
        const std::size_t nl = record.find('\n');
        s.replies.emplace_back(record.substr(0, nl));
        if (nl != std::string_view::npos) s.serveBytes(std::string(record.substr(nl + 1)), piece);
    }

    console::Capture quiet;
    Dso dso(std::move(owned), HostFacts{true, "fuzz", "6.1.0"});
    dso.sleep = nullptr;
    for (int ch = 1; ch <= channels; ++ch) {
        try {
            const std::optional<int> slot = dso.getRawData(ch);
            // A stored channel holds as many samples as the record says.
            if (slot && *slot >= 0 &&
                (!dso.record.points_num || dso.record.iWave[static_cast<std::size_t>(*slot)].size() !=
                                        static_cast<std::size_t>(*dso.record.points_num)))
                std::abort();
        } catch (const std::exception&) {
            // Refused replies and failed transfers are results, not findings.
        }
    }
    return 0;
}
