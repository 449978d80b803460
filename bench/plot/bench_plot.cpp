// Times drawing a record to a PNG end to end (convert, lay out, render, encode,
// write) and a redraw after a pan, off-screen at a fixed size. The peer
// (peer.py) reads the same codes from the file this program writes. Both
// write their PNG at zlib level 1, as the application saves plots.
//
//   bench_plot [--points N] [--size WxH] [--codes FILE] [--out DIR]
//
// Prints "case=<name> seconds=<best of 3>" lines.
#include <qcustomplot.h>

#include <QApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/record_files.h"
#include "render/waveform_plot.h"
#include "driver/console.h"
#include "driver/dso.h"

namespace {

// A bench-like signal: a sine with a little deterministic noise, codes of an 8-bit scope.
std::vector<std::int16_t> makeCodes(long long n, int channel) {
    std::vector<std::int16_t> codes(static_cast<std::size_t>(n));
    const double period = channel == 0 ? 250000.0 : 97000.0;
    std::uint32_t noise = 12345u + static_cast<std::uint32_t>(channel);
    for (long long i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int jitter = static_cast<int>(noise >> 28) - 8;
        codes[i] = static_cast<std::int16_t>(std::lround(80 * std::sin(2 * M_PI * i / period)) + jitter);
    }
    return codes;
}

void setRecord(Dso& dso, const std::vector<std::vector<std::int16_t>>& channels) {
    dso.record.ch_list.clear();
    dso.record.steps_per_vdiv = 25;
    dso.record.adc_center = 128;
    dso.record.points_num = static_cast<long long>(channels[0].size());
    for (std::size_t s = 0; s < channels.size(); ++s) {
        dso.record.ch_list.push_back("CH" + std::to_string(s + 1));
        dso.record.iWave[s].assign(std::vector<std::int16_t>(channels[s]));
        dso.record.vdiv[s] = 1.0;
        dso.record.vpos[s] = 0.0;
        dso.record.hpos[s] = 0.0;
        dso.record.dt[s] = 1e-8;
        dso.record.vunit[s] = "V";
    }
}

// Best of 3 runs; *first gets the first run (a cold draw allocates its traces,
// the next ones of the same length reuse them).
template <class F>
double bestOf3(F&& f, double* first = nullptr) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        const double t = std::chrono::duration<double>(t1 - t0).count();
        if (i == 0 && first) *first = t;
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    long long points = 10000000;
    int width = 1000, height = 600;
    std::string codesFile, outDir = QDir::tempPath().toStdString();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--points")
            points = std::stoll(val);
        else if (opt == "--size")
            std::sscanf(val.c_str(), "%dx%d", &width, &height);
        else if (opt == "--codes")
            codesFile = val;
        else if (opt == "--out")
            outDir = val;
    }
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);

    const std::vector<std::vector<std::int16_t>> codes{makeCodes(points, 0), makeCodes(points, 1)};

    double toPng = 0, toPngFirst = 0, drawOnly = 0, saveOnly = 0, pan = 0;
    {
        console::Capture quiet;  // the axis labels are printed on every draw
        Dso dso(nullptr, HostFacts{});
        QCustomPlot plot;
        plot.resize(width, height);
        plot.setViewport(QRect(0, 0, width, height));

        // Warm up fonts and paint buffers on a small record, as the peer's imports do.
        setRecord(dso, {makeCodes(1000, 0), makeCodes(1000, 1)});
        plot::drawWaveform(plot, dso.record);
        plot.savePng(QString::fromStdString(outDir + "/bench_plot_warmup.png"), width, height);

        // 2 x N samples to a PNG: convert, draw, render at the fixed size, encode, write.
        setRecord(dso, codes);
        const QString png = QString::fromStdString(outDir + "/bench_plot.png");
        toPng = bestOf3([&] {
            if (plot::drawWaveform(plot, dso.record) != 0) throw std::runtime_error("draw failed");
            if (!plot.savePng(png, width, height, 1.0, files::kPngQuality)) throw std::runtime_error("savePng failed");
        }, &toPngFirst);

        // The two halves of it: drawing the record, and rendering and writing the PNG.
        drawOnly = bestOf3([&] { plot::drawWaveform(plot, dso.record); });
        saveOnly = bestOf3([&] { plot.savePng(png, width, height, 1.0, files::kPngQuality); });

        // One channel of N points drawn once; then each pan moves the time axis by a
        // tenth of its span and redraws.
        setRecord(dso, {codes[0]});
        plot::drawWaveform(plot, dso.record);
        const double span = plot.xAxis->range().size();
        pan = bestOf3([&] {
            plot.xAxis->moveRange(span / 10);
            plot.replot();
        });
    }
    // Written after the timing so its write-back does not run during it.
    if (!codesFile.empty()) {
        std::ofstream out(codesFile, std::ios::binary);
        for (const auto& c : codes) out.write(reinterpret_cast<const char*>(c.data()), c.size() * 2);
    }
    std::string report = console::format("case=png points=%lld channels=2 size=%dx%d seconds=%.4f first=%.4f\n",
                                         points, width, height, toPng, toPngFirst);
    report += console::format("part=draw seconds=%.4f\npart=save seconds=%.4f\n", drawOnly, saveOnly);
    report += console::format("case=pan points=%lld size=%dx%d seconds=%.4f\n", points, width, height, pan);
    std::fputs(report.c_str(), stdout);
    return 0;
}
