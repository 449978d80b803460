// Measurement, spectrum and drawing of a record whose header values and codes
// are arbitrary. The input: four raw doubles (sampling period, vertical scale,
// vertical position, horizontal position: so infinities, NaNs and subnormals
// all come up), one byte for the data width, two bytes placing a zoomed view,
// then little-endian 16-bit codes. Values every reader refuses are refused
// here the same way; everything else must be measured and drawn without a
// hang, an overflow or a read out of bounds.
#include <QApplication>

#include <qcustomplot.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "analysis/measure.h"
#include "analysis/spectrum.h"
#include "driver/console.h"
#include "record/channel_header.h"
#include "record/record.h"
#include "render/waveform_plot.h"

namespace {

constexpr std::size_t kFixed = 4 * sizeof(double) + 3;

double number(const std::uint8_t* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz_analysis";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kFixed) return 0;
    application();
    auto record = std::make_shared<Record>();
    try {
        record->dt[0] = headers::soundValue(headers::kSamplingPeriod, number(data));
        record->vdiv[0] = headers::soundValue(headers::kVerticalScale, number(data + 8));
        record->vpos[0] = headers::soundValue(headers::kVerticalPosition, number(data + 16));
        record->hpos[0] = headers::soundValue(headers::kHorizontalPosition, number(data + 24));
    } catch (const headers::ImpossibleValue&) {
        return 0;  // refused at the door, as by every reader
    }
    record->setDataWidth(data[32] % 8);
    const std::uint8_t zoomFrom = data[33], zoomTo = data[34];
    std::vector<std::int16_t> codes((size - kFixed) / 2);
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<std::int16_t>(data[kFixed + 2 * i] | (data[kFixed + 2 * i + 1] << 8));
    const std::size_t n = codes.size();
    record->ch_list = {"CH1"};
    record->vunit[0] = "V";
    record->points_num = static_cast<long long>(n);
    record->iWave[0].assign(std::move(codes));

    console::Capture quiet;
    const analysis::TimeBase tb = analysis::timeBase(*record, 0);
    const double t0 = tb.time(static_cast<double>(n) * zoomFrom / 255), t1 = tb.time(static_cast<double>(n) * zoomTo / 255);
    const analysis::SampleRange some = analysis::samplesBetween(*record, 0, std::min(t0, t1), std::max(t0, t1));
    analysis::nearestSample(*record, 0, t0);
    for (const analysis::SampleRange& r : {analysis::SampleRange{0, n}, some}) {
        const analysis::Measurements m = analysis::measure(*record, 0, r, 2);
        for (const auto& q : analysis::quantities()) analysis::formatValue(m.*(q.field), q.unit, "V");
        if (r.size() == 0) continue;
        spectrum::Options options;
        options.size = spectrum::kMinSize << (zoomFrom % 4);
        try {
            const spectrum::Spectrum s = spectrum::compute(*record, 0, {r.first, r.size()}, options);
            spectrum::findPeak(s);
        } catch (const std::runtime_error&) {
            // A sample period whose frequencies do not fit a double: refused with a message.
        }
    }

    QCustomPlot plot;
    plot.resize(240, 120);
    if (plot::drawWaveform(plot, record, nullptr) == 0) {
        plot.toPixmap(240, 120);
        plot::showTimes(plot, std::min(t0, t1), std::max(t0, t1));
        plot.toPixmap(240, 120);
    }
    return 0;
}
