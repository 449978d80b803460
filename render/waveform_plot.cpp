#include "render/waveform_plot.h"

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/summary.h"
#include "render/trace_graph.h"
#include "driver/console.h"
#include "driver/dso.h"

namespace plot {

QColor channelColour(const std::string& channelName) {
    static const char* const kColours[] = {"#C0B020", "#0060FF", "#FF0080", "#00FF60"};
    if (channelName.size() >= 3) {
        const char digit = channelName[2];
        if (digit >= '1' && digit <= '4') return QColor(kColours[digit - '1']);
    }
    return QColor("#808080");
}

TimeAxis timeAxis(long long points, double dt, double hpos, int f) {
    TimeAxis t;
    const double half = static_cast<double>(points) * dt / 2;
    t.start = hpos - half;
    t.end = hpos + half;
    // A thinned record keeps its full duration: the drawn samples lie f periods apart.
    t.first = t.start;
    t.step = f * dt;
    t.count = f > 0 ? points / f : 0;
    return t;
}

void resetFigure(QCustomPlot& plot) {
    plot.clearGraphs();
    plot.clearItems();
    QCPAxisRect* rect = plot.axisRect();
    for (QCPAxis* axis : rect->axes(QCPAxis::atRight))
        if (axis != plot.yAxis2) rect->removeAxis(axis);
    plot.legend->setVisible(false);
    for (QCPAxis* axis : {plot.xAxis, plot.yAxis}) {
        axis->setVisible(true);
        axis->setLabel(QString());
        axis->setRangeReversed(false);
    }
    rect->setRangeDragAxes(plot.xAxis, plot.yAxis);
    rect->setRangeZoomAxes(plot.xAxis, plot.yAxis);
}

namespace {

// Time labels carry enough digits to tell the ticks of the view apart: deep in
// a long record (5 ms from zero, 1 ns across) six digits would print every
// tick the same.
void followTimePrecision(QCustomPlot& plot) {
    const QString name = QStringLiteral("korvane-time-precision");
    if (plot.findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* follower = new QObject(&plot);
    follower->setObjectName(name);
    QCPAxis* axis = plot.xAxis;
    auto update = [axis](const QCPRange& r) {
        const double span = r.size(), far = std::max(std::abs(r.lower), std::abs(r.upper));
        int digits = 6;
        if (span > 0 && far > 0) digits = std::max(6, static_cast<int>(std::ceil(std::log10(far / span))) + 3);
        axis->setNumberPrecision(std::min(digits, 15));
    };
    QObject::connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), follower, update);
    update(axis->range());
}

// The trace of one slot, checked as convertWaveform(slot, f) would be and
// against the time values.
TraceSource traceSource(const std::shared_ptr<const Record>& record,
                        const std::shared_ptr<const analysis::Summary>& summary, int slot, int f,
                        const TimeAxis& t) {
    const Samples& wave = record->iWave[static_cast<std::size_t>(slot)];
    TraceSource src;
    src.record = record;
    src.summary = summary;
    src.slot = slot;
    src.f = f;
    src.scale = static_cast<float>(record->step(slot));
    const long long available = static_cast<long long>((wave.size() + f - 1) / f);
    if (available != t.count)
        throw std::runtime_error(
            console::format("time values and samples differ in length: %lld and %lld", t.count, available));
    src.start = t.start;
    src.dt = record->dt[0];
    src.points = record->points_num.value_or(0);
    if (f > 1) {
        const analysis::ChannelSummary& built = summary->home[static_cast<std::size_t>(slot)];
        if (summary->homeStride == static_cast<std::size_t>(f) && built.count() == static_cast<std::size_t>(available))
            src.home = std::shared_ptr<const analysis::ChannelSummary>(summary, &built);  // built off this thread
        else
            src.home = std::make_shared<analysis::ChannelSummary>(wave, static_cast<std::size_t>(f),
                                                                  analysis::defaultThreads());
    }
    return src;
}

// The given summary when it is the record's, else one built here.
std::shared_ptr<const analysis::Summary> summaryOf(const Record& record,
                                                   std::shared_ptr<const analysis::Summary> summary) {
    if (summary) {
        for (std::size_t s = 0; s < record.channelCount(); ++s)
            if (summary->channels[s].count() != record.iWave[s].size()) summary.reset();
        if (summary) return summary;
    }
    return std::make_shared<const analysis::Summary>(analysis::summarizeForDrawing(record));
}

}  // namespace

int drawWaveform(QCustomPlot& plot, std::shared_ptr<const Record> record,
                 std::shared_ptr<const analysis::Summary> summary) {
    const Record& dso = *record;
    const int k = static_cast<int>(dso.channelCount());
    const long long n = dso.points_num.value_or(0);
    resetFigure(plot);

    const int f = analysis::thinningFactor(n, k);
    const TimeAxis t = timeAxis(n, dso.dt[0], dso.hpos[0], f);
    plot.xAxis->setLabel("Time (sec)");
    plot.xAxis->setRange(t.start, t.end);
    followTimePrecision(plot);
    summary = summaryOf(dso, std::move(summary));

    QList<QCPAxis*> valueAxes;
    for (int s = 0; s < k; ++s) {
        QCPAxis* axis = s == 0 ? plot.yAxis : plot.axisRect()->addAxis(QCPAxis::atRight);
        valueAxes << axis;
        const std::string& name = dso.ch_list[s];
        const std::string label = console::format("%s Units: %s", name.c_str(), dso.vunit[s].c_str());
        console::line(label);
        axis->setLabel(QString::fromStdString(label));
        axis->setRange(-4 * dso.vdiv[s] - dso.vpos[s], 4 * dso.vdiv[s] - dso.vpos[s]);
        try {
            auto* graph = new TraceGraph(plot.xAxis, axis, traceSource(record, summary, s, f, t));
            graph->setName(QString::fromStdString(name));
            graph->setPen(QPen(channelColour(name), 1, Qt::SolidLine));
            graph->setLineStyle(QCPGraph::lsLine);
        } catch (const std::exception& e) {
            console::line(std::string("e: ") + e.what());
            return -1;
        }
    }

    // Solid traces without gaps: one polyline each instead of a line per segment.
    plot.setPlottingHint(QCP::phFastPolylines, true);
    // Pan and zoom move every trace, not only the first.
    plot.axisRect()->setRangeDragAxes({plot.xAxis}, valueAxes);
    plot.axisRect()->setRangeZoomAxes({plot.xAxis}, valueAxes);

    if (k > 1) {
        for (int i = 0; i < plot.graphCount(); ++i) plot.graph(i)->addToLegend();
        plot.legend->setVisible(true);
        plot.axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    }
    // An off-screen plot renders when it is saved; a queued replot costs it nothing.
    plot.replot(plot.isVisible() ? QCustomPlot::rpRefreshHint : QCustomPlot::rpQueuedReplot);
    return 0;
}

int drawWaveform(QCustomPlot& plot, const Record& dso) {
    // Not owned: the caller keeps the record.
    return drawWaveform(plot, std::shared_ptr<const Record>(std::shared_ptr<const Record>(), &dso), nullptr);
}

QImage plotImage(QCustomPlot& plot, int width, int height) {
    QImage image = plot.toPixmap(width, height, 1.0).toImage();
    const int dotsPerMeter = int(96 / 0.0254);
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    return image;
}

void showTimes(QCustomPlot& plot, double t0, double t1) { plot.xAxis->setRange(t0, t1); }

void onViewChanged(QCustomPlot& plot, QObject* context, std::function<void(const QCPRange&)> changed) {
    QObject::connect(plot.xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), context,
                     [changed = std::move(changed)](const QCPRange& r) { changed(r); });
}

void showImage(QCustomPlot& plot, const QImage& im) {
    resetFigure(plot);
    plot.xAxis->setVisible(false);
    plot.yAxis->setVisible(false);

    // The image lives in plot coordinates, pixel (0, 0) at the top left, so
    // zoom, pan and Home act on it as on traces.
    const int w = im.width(), h = im.height();
    plot.xAxis->setRange(0, w);
    plot.yAxis->setRange(0, h);
    plot.yAxis->setRangeReversed(true);
    auto* item = new QCPItemPixmap(&plot);
    item->setPixmap(QPixmap::fromImage(im));
    item->setScaled(true, Qt::IgnoreAspectRatio);
    item->topLeft->setCoords(0, 0);
    item->bottomRight->setCoords(w, h);

    // Keep the picture's aspect: lay out at the current size, then widen the
    // range of whichever direction has room to spare, centred on the image.
    QCPLayoutGrid* layout = plot.plotLayout();
    layout->update(QCPLayoutElement::upPreparation);
    layout->update(QCPLayoutElement::upMargins);
    layout->update(QCPLayoutElement::upLayout);
    const QRect r = plot.axisRect()->rect();
    if (w > 0 && h > 0 && r.width() > 0 && r.height() > 0) {
        if (static_cast<double>(r.width()) / r.height() > static_cast<double>(w) / h)
            plot.xAxis->setScaleRatio(plot.yAxis, 1.0);
        else
            plot.yAxis->setScaleRatio(plot.xAxis, 1.0);
    }
}

}  // namespace plot
