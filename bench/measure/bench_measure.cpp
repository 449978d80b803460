// Times every measurement of one channel of captured 16-bit codes (best of 3):
// the histogram, the state levels and the edges, on every core. The peer
// (peer.py) reads the same codes from the file this program writes.
//
//   bench_measure [--points N] [--codes FILE]
//
// Prints "seconds=<best>" and the figures found, one "name=value" a line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/measure.h"

namespace {

// A bench-like signal: a 4 kHz sine of 80 codes with a little deterministic
// noise, 8-bit codes at 100 MS/s.
std::vector<std::int16_t> makeCodes(long long n) {
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
    constexpr int kPeriod = 25000;
    std::vector<std::int16_t> table(kPeriod);
    for (int i = 0; i < kPeriod; ++i) table[i] = static_cast<std::int16_t>(std::lround(80 * std::sin(2 * M_PI * i / kPeriod)));
    std::uint32_t noise = 12345u;
    for (long long i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        codes[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(table[i % kPeriod] + static_cast<int>(noise >> 29) - 4);
    }
    return codes;
}

}  // namespace

int main(int argc, char** argv) {
    long long points = 200000000;
    std::string codesFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--points") points = std::stoll(val);
        else if (opt == "--codes") codesFile = val;
    }
    Record record;
    record.ch_list = {"CH1"};
    record.points_num = points;
    record.steps_per_vdiv = 25;
    record.adc_center = 128;
    record.vdiv[0] = 1.0;
    record.dt[0] = 1e-8;
    record.vunit[0] = "V";
    record.iWave[0].assign(makeCodes(points));

    analysis::Measurements m;
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        m = analysis::measure(record, 0);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    if (!codesFile.empty()) {
        const auto& codes = record.iWave[0].narrow();
        std::ofstream(codesFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(codes.size() * 2));
    }
    std::printf("points=%lld\nseconds=%.4f\n", points, best);
    for (const auto& q : analysis::quantities()) {
        const auto v = m.*(q.field);
        std::printf("%s=%s\n", q.key, v ? std::to_string(*v).c_str() : "null");
    }
    return 0;
}
