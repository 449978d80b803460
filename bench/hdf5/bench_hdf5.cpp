// Times the HDF5 and sigrok session saves and loads in-process and prints the best of a few runs
// as "seconds=<x>" (the work only: no start-up, no printing).
//
//   bench_hdf5 gen CODES N            writes 4 x N 16-bit codes (channel after channel)
//   bench_hdf5 save CODES N OUT [REPEAT]   by OUT's extension, .h5 or .sr (the codes are read first, untimed)
//   bench_hdf5 load FILE [REPEAT]          through the Load command's reader
//   bench_hdf5 size CODES N OUT.h5 OUT.csv prints h5_bytes=, csv_bytes= of the same record
//   bench_hdf5 session-save CODES N M OUT [REPEAT]   a session: the 4 x N record on show and 10
//                                          pinned 1 x M records cut from the same codes
//   bench_hdf5 session-load FILE [REPEAT]  every record of a session
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/console.h"
#include "files/formats.h"
#include "files/hdf5file.h"
#include "files/session.h"
#include "record/record.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 4;

// 8-bit codes as a capture of four sines with a little noise gives them.
int gen(const std::string& path, std::size_t n) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::int16_t> codes(n);
    unsigned noise = 12345;
    for (int c = 0; c < kChannels; ++c) {
        for (std::size_t i = 0; i < n; ++i) {
            noise = noise * 1103515245u + 12345u;
            const double v = 90 * std::sin(2 * M_PI * static_cast<double>(i) / (2000.0 + 500 * c));
            codes[i] = static_cast<std::int16_t>(std::lround(v) + static_cast<int>((noise >> 16) % 7) - 3);
        }
        out.write(reinterpret_cast<const char*>(codes.data()), static_cast<std::streamsize>(n * 2));
    }
    return out ? 0 : 1;
}

// A captured 8-bit record of the four channels in the codes file.
Record record(const std::string& path, std::size_t n) {
    Record r;
    std::ifstream in(path, std::ios::binary);
    for (int c = 0; c < kChannels; ++c) {
        const std::string name = "CH" + std::to_string(c + 1);
        std::vector<std::int16_t> codes(n);
        in.read(reinterpret_cast<char*>(codes.data()), static_cast<std::streamsize>(n * 2));
        r.iWave[c].assign(std::move(codes));
        r.ch_list.push_back(name);
        r.vdiv[c] = 0.5;
        r.dt[c] = 1e-9;
        r.vunit[c] = "V";
        for (int e = 0; e < 24; ++e) r.info[c].push_back("Entry" + std::to_string(e) + "," + std::to_string(e));
        r.info[c][0] = "Format,2.0E";
        r.info[c][5] = "Source," + name;
        r.info[c].push_back("Mode,Fast");
        r.info[c].push_back("Waveform Data");
    }
    if (!in) throw std::runtime_error(path + ": too short");
    r.points_num = static_cast<long long>(n);
    r.steps_per_vdiv = iStepPerDiv[0];
    r.adc_center = iAdcCenter[0];
    return r;
}

constexpr int kPinned = 10;

// The session both sides write: the 4 x n record on show, and pinned record k
// the m codes of channel k % 4 from (k / 4) * m on.
files::Session session(const std::string& path, std::size_t n, std::size_t m) {
    auto shown = std::make_shared<Record>(record(path, n));
    files::Session s;
    s.shown = files::SessionRecord{shown, {"VX2204A", "TCPIP0::127.0.0.1::3000::SOCKET"}, "VX2204A", "", 1, 0};
    for (int k = 0; k < kPinned; ++k) {
        auto r = std::make_shared<Record>();
        const int c = k % kChannels;
        const std::size_t from = static_cast<std::size_t>(k / kChannels) * m;
        if (from + m > n) throw std::runtime_error("pinned records longer than the record on show");
        const auto& codes = shown->iWave[c].narrow();
        r->iWave[0].assign(std::vector<std::int16_t>(codes.begin() + from, codes.begin() + from + m));
        r->ch_list = {"CH1"};
        r->vdiv[0] = shown->vdiv[c];
        r->dt[0] = shown->dt[c];
        r->vunit[0] = shown->vunit[c];
        r->info[0] = shown->info[c];
        r->points_num = static_cast<long long>(m);
        r->steps_per_vdiv = shown->steps_per_vdiv;
        r->adc_center = shown->adc_center;
        s.pinned.push_back({r, {}, "VX2204A", "pinned " + std::to_string(k + 1), k + 2, 1798985324123 + k});
    }
    return s;
}

template <class F>
double bestOf(int repeat, F&& work) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_hdf5 gen CODES N | save CODES N OUT [REPEAT] | load FILE [REPEAT] | "
                 "size CODES N OUT.h5 OUT.csv | session-save CODES N M OUT [REPEAT] | session-load FILE [REPEAT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    try {
        if (mode == "gen" && argc == 4) return gen(argv[2], std::stoull(argv[3]));
        if (mode == "save" && argc >= 5) {
            const Record r = record(argv[2], std::stoull(argv[3]));
            const double s = bestOf(argc > 5 ? std::atoi(argv[5]) : 3, [&] { files::write(argv[4], r); });
            std::printf("seconds=%.6f\n", s);
            return 0;
        }
        if (mode == "load") {
            Record r;
            const double s = bestOf(argc > 3 ? std::atoi(argv[3]) : 3, [&] {
                r.ch_list.clear();  // as the Load command does
                console::Capture quiet;
                if (r.readRawDataFile(argv[2]) != kChannels) throw std::runtime_error("not loaded");
            });
            std::printf("seconds=%.6f\npoints=%lld\n", s, r.points_num.value_or(0));
            return 0;
        }
        if (mode == "session-save" && argc >= 6) {
            const files::Session sn = session(argv[2], std::stoull(argv[3]), std::stoull(argv[4]));
            const double s = bestOf(argc > 6 ? std::atoi(argv[6]) : 3, [&] { files::saveSession(argv[5], sn); });
            std::printf("seconds=%.6f\n", s);
            return 0;
        }
        if (mode == "session-load") {
            std::size_t records = 0;
            const double s = bestOf(argc > 3 ? std::atoi(argv[3]) : 3, [&] {
                const files::Session sn = files::openSession(argv[2]);
                records = (sn.shown ? 1 : 0) + sn.pinned.size();
            });
            if (records != kPinned + 1) throw std::runtime_error("not every record was read");
            std::printf("seconds=%.6f\nrecords=%zu\n", s, records);
            return 0;
        }
        if (mode == "size" && argc == 6) {
            const Record r = record(argv[2], std::stoull(argv[3]));
            hdf5file::write(argv[4], r);
            {
                console::Capture quiet;
                r.writeCsvFile(argv[5]);
            }
            std::printf("h5_bytes=%llu\ncsv_bytes=%llu\n",
                        static_cast<unsigned long long>(std::filesystem::file_size(argv[4])),
                        static_cast<unsigned long long>(std::filesystem::file_size(argv[5])));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_hdf5: %s\n", e.what());
        return 1;
    }
    return usage();
}
