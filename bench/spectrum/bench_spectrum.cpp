// The spectrum benchmark's Korvane side.
//   bench_spectrum gen FILE N          writes N 16-bit codes (a 1.25 MHz sine, a
//                                      weaker 3.7 MHz one and noise) to FILE
//   bench_spectrum run FILE N SIZE R   times spectrum::compute (Hann, dBV) over
//                                      the first N codes with FFT size SIZE, best
//                                      of R runs; prints seconds=, peak_hz=, peak_dbv=
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "analysis/spectrum.h"
#include "record/record.h"

namespace {

// Both modes share this interval, so the frequencies written by gen come back unchanged in run: at
// 1e-8 s a 1.25 MHz sine takes 80 samples per period.
constexpr double kDt = 1e-8;

// The fixed seed gives the same noise on each run, so timings for one N compare like with like.
// Returns 0, or 1 when the file cannot be opened or closed.
int gen(const std::string& file, std::size_t n) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 1;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 2.0);
    std::vector<std::int16_t> chunk(1 << 20);
    // Codes go out in blocks of at most 1048576, which bounds the memory whatever N is: 2500000
    // codes make two full blocks and one of 402848.
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(chunk.size(), n - done);
        for (std::size_t i = 0; i < m; ++i) {
            // Time counts from the start of the file, not of the block, so both sines run on
            // without a phase jump between blocks.
            const double t = static_cast<double>(done + i) * kDt;
            chunk[i] = static_cast<std::int16_t>(std::lround(90 * std::sin(2 * M_PI * 1.25e6 * t) +
                                                            5 * std::sin(2 * M_PI * 3.7e6 * t) + noise(rng)));
        }
        std::fwrite(chunk.data(), sizeof(std::int16_t), m, f);
        done += m;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

// Reading the file and filling the record happen before the clock starts; only spectrum::compute
// is timed. A file holding fewer than n codes returns 1.
int run(const std::string& file, std::size_t n, std::size_t size, int reps) {
    std::vector<std::int16_t> codes(n);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f || std::fread(codes.data(), sizeof(std::int16_t), n, f) != n) return 1;
    std::fclose(f);
    Record r;
    r.iWave[0].assign(std::move(codes));
    r.steps_per_vdiv = 25;
    r.vdiv[0] = 1.0;
    r.dt[0] = kDt;
    r.ch_list = {"CH1"};
    r.points_num = static_cast<long long>(n);
    spectrum::Options options{spectrum::Window::Hann, spectrum::Unit::Dbv, size};
    double best = 1e30;
    spectrum::Spectrum s;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        s = spectrum::compute(r, 0, {0, n}, options);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // The peak is searched after the timed loop, in the spectrum of the last repetition.
    const auto peak = spectrum::findPeak(s);
    std::printf("seconds=%.6f\nsegments=%zu\npeak_hz=%.1f\npeak_dbv=%.3f\n", best, s.segments, peak.frequency, peak.level);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 4) return gen(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "run" && argc == 6)
        return run(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
    std::fputs("usage: bench_spectrum gen FILE N | run FILE N SIZE REPS\n", stderr);
    return 2;
}
