// Times a glitch search (pulses under 20 ns) through one channel of 16-bit
// codes on every core, and a memcpy of the same codes (best of 5 each). The
// peer (peer.py) reads the codes from the file this program writes.
//
//   bench_search [--points N] [--codes FILE] [--threads N]
//
// Prints "seconds=<search> memcpy=<copy> hits=<count>" one "name=value" a line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/search.h"

namespace {

constexpr double kDt = 1e-9;
constexpr long long kGlitchEvery = 1000003;  // samples

// A 10 MHz clock of +-80 codes at 1 GS/s with a little deterministic noise, a
// 5 ns glitch every kGlitchEvery samples.
std::vector<std::int16_t> makeCodes(long long n) {
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
    std::uint32_t noise = 12345u;
    for (long long i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        int v = (i % 100) < 50 ? -80 : 80;
        if (i % kGlitchEvery >= 20 && i % kGlitchEvery < 25) v = -v;
        codes[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v + static_cast<int>(noise >> 29) - 4);
    }
    return codes;
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    long long points = 200000000;
    int threads = 0;  // every core
    std::string codesFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--points") points = std::stoll(val);
        else if (opt == "--codes") codesFile = val;
        else if (opt == "--threads") threads = std::stoi(val);
    }
    Record record;
    record.ch_list = {"CH1"};
    record.points_num = points;
    record.steps_per_vdiv = 25;
    record.vdiv[0] = 1.0;
    record.dt[0] = kDt;
    record.vunit[0] = "V";
    record.iWave[0].assign(makeCodes(points));
    const auto& codes = record.iWave[0].narrow();
    std::vector<std::int16_t> copy(codes.size());
    std::memcpy(copy.data(), codes.data(), codes.size() * sizeof(std::int16_t));  // its pages in place

    analysis::search::Condition c = analysis::search::conditionFrom(*analysis::search::conditionNamed("glitch"), "<20ns");
    c.level = 0.0;
    c.hysteresis = 40.0 / 25;  // 40 codes
    analysis::search::Result r;
    double best = 1e300, copying = 1e300;
    for (int run = 0; run < 5; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), codes.data(), codes.size() * sizeof(std::int16_t));
        copying = std::min(copying, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        analysis::search::Options o;
        o.threads = threads;
        r = analysis::search::find(record, 0, c, o);
        best = std::min(best, seconds(t0));
    }
    if (!codesFile.empty())
        std::ofstream(codesFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size() * 2));
    std::printf("points=%lld\nseconds=%.5f\nmemcpy=%.5f\nhits=%zu\ncopy_check=%d\n", points, best, copying,
                r.hits.size(), copy[static_cast<std::size_t>(points / 2)]);
    return 0;
}
