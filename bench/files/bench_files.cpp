// Times Dso::readRawDataFile and Dso::writeCsvFile in-process and prints the
// best of a few runs as "seconds=<x>" (the work only: no start-up, no printing),
// and the best processor time as "cpu_seconds=<x>".
//
//   bench_files load FILE [REPEAT]
//   bench_files save FILE_IN FILE_OUT [REPEAT]   (FILE_IN is loaded first, untimed)
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/console.h"
#include "driver/dso.h"

namespace {

using Clock = std::chrono::steady_clock;

// Processor time of this process: steadier than the wall clock on a busy machine.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

Dso& driver() {
    static Dso dso(nullptr, HostFacts{true, "bench", "6.1.0"});
    return dso;
}

int load(Dso& dso, const std::string& file) {
    dso.record.ch_list.clear();  // as the load command does
    console::Capture quiet;
    return dso.record.readRawDataFile(file);
}

int usage() {
    std::fprintf(stderr, "usage: bench_files load FILE [REPEAT] | save FILE_IN FILE_OUT [REPEAT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    Dso& dso = driver();
    double best = 1e300, bestCpu = 1e300;
    try {
        if (mode == "load") {
            const int repeat = argc > 3 ? std::atoi(argv[3]) : 5;
            for (int r = 0; r < repeat; ++r) {
                auto t0 = Clock::now();
                double c0 = cpuSeconds();
                int n = load(dso, argv[2]);
                bestCpu = std::min(bestCpu, cpuSeconds() - c0);
                best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
                if (n < 1) {
                    std::fprintf(stderr, "bench_files: %s was not loaded (%d)\n", argv[2], n);
                    return 1;
                }
            }
            std::printf("points=%lld channels=%zu\n", dso.record.points_num.value_or(0), dso.record.ch_list.size());
        } else if (mode == "save" && argc > 3) {
            const int repeat = argc > 4 ? std::atoi(argv[4]) : 3;
            if (load(dso, argv[2]) < 1) {
                std::fprintf(stderr, "bench_files: %s was not loaded\n", argv[2]);
                return 1;
            }
            for (int r = 0; r < repeat; ++r) {
                console::Capture quiet;
                auto t0 = Clock::now();
                double c0 = cpuSeconds();
                dso.record.writeCsvFile(argv[3]);
                bestCpu = std::min(bestCpu, cpuSeconds() - c0);
                best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
            }
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_files: %s\n", e.what());
        return 1;
    }
    std::printf("seconds=%.6f\ncpu_seconds=%.6f\n", best, bestCpu);
    return 0;
}
