// Deep records: building the min/max summary of 200 M codes against a plain
// memcpy of the same codes, and redrawing a 4 x 200 M-sample record after a
// zoom and after a pan of the zoomed view, off-screen at a fixed size; then
// the same pans with a 200 M-sample reference behind it and the math channel
// CH1-CH2 (200 M values) over it.
//
//   bench_deep summary [--points N]
//   bench_deep redraw [--points N] [--size WxH]
//   bench_deep logic [--points N] [--size WxH]   the pans with 16 logic channels in lanes under the traces
//
// Prints "case=<name> seconds=<best> [peer=<seconds>] [worst=<seconds> cpu=<thread seconds>]" lines.
#include <qcustomplot.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/channel_values.h"
#include "analysis/math_expr.h"
#include "analysis/summary.h"
#include "analysis/value_summary.h"
#include "driver/console.h"
#include "record/record.h"
#include "render/overlay_traces.h"
#include "render/waveform_plot.h"

namespace {

// Codes of a noisy 8-bit sine, written by two threads (the record is large).
std::vector<std::int16_t> makeCodes(std::size_t n, int channel) {
    std::vector<std::int16_t> codes(n);
    auto fill = [&](std::size_t from, std::size_t to) {
        std::uint32_t noise = 12345u + static_cast<std::uint32_t>(channel) + static_cast<std::uint32_t>(from);
        for (std::size_t i = from; i < to; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const int tri = static_cast<int>((i / 97 + channel * 31) % 160) - 80;  // a triangle wave
            codes[i] = static_cast<std::int16_t>(tri + static_cast<int>(noise >> 28) - 8);
        }
    };
    std::thread half(fill, 0, n / 2);
    fill(n / 2, n);
    half.join();
    return codes;
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of the calling thread: what a redraw costs however busy the machine is.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

struct Timing {
    double best = 1e300, worst = 0, cpu = 1e300;
    void add(double t) {
        best = std::min(best, t);
        worst = std::max(worst, t);
    }
};

// Times one replot: wall clock and the thread's processor time.
void timeReplot(QCustomPlot& plot, Timing& timing) {
    const double c0 = threadSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    plot.replot(QCustomPlot::rpImmediateRefresh);
    timing.add(seconds(t0));
    timing.cpu = std::min(timing.cpu, threadSeconds() - c0);
}

int summaryCase(std::size_t n) {
    Samples s;
    s.assign(makeCodes(n, 0));
    std::vector<std::int16_t> copy(n, 1);  // pages touched before timing, as the summary's are not
    Timing copying, summarising;
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), s.narrow().data(), n * sizeof(std::int16_t));
        copying.add(seconds(t0));
        t0 = std::chrono::steady_clock::now();
        const analysis::ChannelSummary sum(s, 1, analysis::defaultThreads());
        summarising.add(seconds(t0));
    }
    std::printf("case=summary points=%zu seconds=%.5f peer=%.5f\n", n, summarising.best, copying.best);
    return 0;
}

std::shared_ptr<Record> deepRecord(std::size_t n, int channels, int seed) {
    auto record = std::make_shared<Record>();
    record->steps_per_vdiv = 25;
    record->adc_center = 128;
    record->points_num = static_cast<long long>(n);
    for (int s = 0; s < channels; ++s) {
        record->ch_list.push_back("CH" + std::to_string(s + 1));
        record->iWave[s].assign(makeCodes(n, s + seed));
        record->vdiv[s] = 1.0;
        record->dt[s] = 1e-9;
        record->vunit[s] = "V";
    }
    return record;
}

// Pans of a view a tenth of the record wide, by a tenth of its span, from
// the same places each round: ten rounds, so a busy machine's best still
// shows what one redraw costs.
void timePans(QCustomPlot& plot, const QCPRange& whole, Timing& pan) {
    for (int round = 0; round < 10; ++round) {
        plot.xAxis->setRange(whole.center() - whole.size() / 20, whole.center() + whole.size() / 20);
        plot.replot(QCustomPlot::rpImmediateRefresh);
        for (int step = 0; step < 5; ++step) {
            plot.xAxis->moveRange(plot.xAxis->range().size() / 10);
            timeReplot(plot, pan);
        }
    }
}

int redrawCase(std::size_t n, int width, int height) {
    auto record = deepRecord(n, 4, 0);
    auto t0 = std::chrono::steady_clock::now();
    auto summary = std::make_shared<const analysis::Summary>(analysis::summarize(*record));
    const double summarising = seconds(t0);

    QCustomPlot plot;
    plot.resize(width, height);
    plot.setViewport(QRect(0, 0, width, height));
    console::Capture quiet;  // the axis labels are printed on every draw
    t0 = std::chrono::steady_clock::now();
    plot::drawWaveform(plot, record, summary);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    const double home = seconds(t0);

    // Zooms: each to a tenth of the view before, around a point that moves,
    // from a tenth of the record down to a few hundred samples. Then pans of
    // the deepest zoom by a tenth of its span.
    const QCPRange whole = plot.xAxis->range();
    Timing zoom, pan;
    for (int round = 0; round < 3; ++round) {
        plot.xAxis->setRange(whole);
        for (int level = 0; level < 6; ++level) {
            const QCPRange r = plot.xAxis->range();
            const double centre = r.lower + r.size() * (0.3 + 0.1 * round + 0.05 * level);
            plot.xAxis->setRange(centre - r.size() / 20, centre + r.size() / 20);
            timeReplot(plot, zoom);
        }
        plot.xAxis->setRange(whole.center() - whole.size() / 20, whole.center() + whole.size() / 20);
        plot.replot(QCustomPlot::rpImmediateRefresh);
        for (int step = 0; step < 5; ++step) {
            plot.xAxis->moveRange(plot.xAxis->range().size() / 10);
            timeReplot(plot, pan);
        }
    }

    // One 200 M reference behind the record (another signal, the same time
    // base) and CH1-CH2 as 200 M float values over it, drawn as the window does.
    auto reference = deepRecord(n, 1, 7);
    auto refSummary = std::make_shared<const analysis::Summary>(analysis::summarizeForDrawing(*reference));
    t0 = std::chrono::steady_clock::now();
    auto math = std::make_shared<const ValueChannel>(math::evaluate("CH1-CH2", *record, "M1"));
    auto mathSummary = std::make_shared<const analysis::ValueSummary>(analysis::view(*math),
                                                                      static_cast<int>(analysis::defaultThreads()));
    const double computing = seconds(t0);
    plot::drawOverlays(plot, {{reference, refSummary, "reference.h5"}}, {{math, mathSummary, plot::mathColour(0)}});
    Timing overlaid;
    timePans(plot, whole, overlaid);

    std::string report = console::format("part=summary channels=4 points=%zu seconds=%.4f\n", n, summarising);
    report += console::format("part=math points=%zu seconds=%.4f\n", n, computing);
    report += console::format("part=home seconds=%.4f\n", home);
    report += console::format("case=zoom channels=4 points=%zu size=%dx%d seconds=%.5f worst=%.5f cpu=%.5f\n", n,
                              width, height, zoom.best, zoom.worst, zoom.cpu);
    report += console::format("case=pan channels=4 points=%zu size=%dx%d seconds=%.5f worst=%.5f cpu=%.5f\n", n,
                              width, height, pan.best, pan.worst, pan.cpu);
    report += console::format(
        "case=pan-overlays channels=4 reference=1 math=1 points=%zu size=%dx%d seconds=%.5f worst=%.5f cpu=%.5f\n", n,
        width, height, overlaid.best, overlaid.worst, overlaid.cpu);
    std::fputs(report.c_str(), stdout);
    return 0;
}

// 16 logic channels of n samples, two bytes each: a counter of the sample
// index over 16, so channel k changes every 2^(k+4) samples (the low ones in
// every pixel column of a zoomed view: the lanes' dearest case).
LogicChannels counterLogic(std::size_t n, double dt, double t0) {
    LogicChannels l;
    for (int k = 0; k < 16; ++k) {
        l.names.push_back("D" + std::to_string(k));
        l.bits.push_back(k);
    }
    l.unitsize = 2;
    l.samples = n;
    l.dt = dt;
    l.t0 = t0;
    auto data = std::make_shared<LogicBytes>(2 * n);
    auto fill = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const auto word = static_cast<std::uint16_t>(i >> 4);
            data->bytes[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
            data->bytes[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
        }
    };
    std::thread half(fill, 0, n / 2);
    fill(n / 2, n);
    half.join();
    l.data = std::move(data);
    return l;
}

int logicCase(std::size_t n, int width, int height) {
    auto record = deepRecord(n, 4, 0);
    record->logic = counterLogic(n, record->dt[0], record->hpos[0] - static_cast<double>(n) * record->dt[0] / 2);
    auto t0 = std::chrono::steady_clock::now();
    auto summary = std::make_shared<const analysis::Summary>(analysis::summarize(*record));
    const double summarising = seconds(t0);
    QCustomPlot plot;
    plot.resize(width, height);
    plot.setViewport(QRect(0, 0, width, height));
    console::Capture quiet;
    plot::drawWaveform(plot, record, summary);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    Timing pan;
    timePans(plot, plot.xAxis->range(), pan);
    std::string report = console::format("part=summary channels=4 logic=16 points=%zu seconds=%.4f\n", n, summarising);
    report += console::format("case=pan-logic channels=4 logic=16 points=%zu size=%dx%d seconds=%.5f worst=%.5f cpu=%.5f\n",
                              n, width, height, pan.best, pan.worst, pan.cpu);
    std::fputs(report.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_deep summary|redraw|logic [--points N] [--size WxH]\n");
        return 2;
    }
    const std::string what = argv[1];
    std::size_t points = 200000000;
    int width = 1000, height = 600;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--points")
            points = std::stoull(val);
        else if (opt == "--size")
            std::sscanf(val.c_str(), "%dx%d", &width, &height);
    }
    if (what == "summary") return summaryCase(points);
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    return what == "logic" ? logicCase(points, width, height) : redrawCase(points, width, height);
}
