// The math benchmark's Korvane side.
//   bench_math gen FILE N                 writes 2 x N 16-bit codes (CH1 then CH2:
//                                         sines with noise, 15-bit data) to FILE
//   bench_math run FILE N EXPR REPS       times math::evaluate of EXPR over the
//                                         two channels, best of REPS; prints
//                                         seconds=, and mean= and rms= of the result
// Both channels: 1 V per division, 3200 steps per division, 10 ns per sample.
// BENCH_THREADS=N in the environment sets the worker threads (default: every core).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/math_expr.h"

namespace {

constexpr double kDt = 1e-8;

int gen(const std::string& file, std::size_t n) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 1;
    std::vector<std::int16_t> chunk(1 << 20);
    for (int ch = 0; ch < 2; ++ch) {
        std::uint32_t noise = 12345u + static_cast<std::uint32_t>(ch);
        for (std::size_t done = 0; done < n;) {
            const std::size_t m = std::min(chunk.size(), n - done);
            for (std::size_t i = 0; i < m; ++i) {
                const double t = static_cast<double>(done + i) * kDt;
                noise = noise * 1664525u + 1013904223u;
                chunk[i] = static_cast<std::int16_t>(std::lround((ch ? 6000 : 9000) * std::sin(2 * M_PI * (ch ? 3e5 : 1e5) * t) +
                                                                static_cast<int>(noise >> 22) - 512));
            }
            std::fwrite(chunk.data(), sizeof(std::int16_t), m, f);
            done += m;
        }
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

int run(const std::string& file, std::size_t n, const std::string& expression, int reps) {
    Record r;
    r.setDataWidth(7);
    r.points_num = static_cast<long long>(n);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return 1;
    for (std::size_t ch = 0; ch < 2; ++ch) {
        std::vector<std::int16_t> codes(n);
        if (std::fread(codes.data(), sizeof(std::int16_t), n, f) != n) return 1;
        r.iWave[ch].assign(std::move(codes));
        r.ch_list.push_back("CH" + std::to_string(ch + 1));
        r.vdiv[ch] = 1.0;
        r.dt[ch] = kDt;
        r.vunit[ch] = "V";
    }
    std::fclose(f);
    const math::Expression e = math::Expression::parse(expression);
    double best = 1e30;
    ValueChannel m;
    for (int i = 0; i < reps; ++i) {
        m = ValueChannel();  // the result's memory is part of the work, as numpy's is
        const auto t0 = std::chrono::steady_clock::now();
        m = math::evaluate(e, r, "M1", {std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 0});
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    double sum = 0, sq = 0;
    for (float v : m.values) sum += v, sq += double(v) * v;
    std::printf("seconds=%.6f\nmean=%.6f\nrms=%.6f\n", best, sum / double(n), std::sqrt(sq / double(n)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 4) return gen(argv[2], std::stoull(argv[3]));
    if (cmd == "run" && argc == 6) return run(argv[2], std::stoull(argv[3]), argv[4], std::stoi(argv[5]));
    std::fprintf(stderr, "usage: bench_math gen FILE N | run FILE N EXPR REPS\n");
    return 2;
}
