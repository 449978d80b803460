#include "render/waveform_plot.h"

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/summary.h"
#include "render/logic_lanes.h"
#include "render/trace_graph.h"
#include "driver/console.h"
#include "driver/dso.h"

namespace plot {

namespace {

const char* const kColours[] = {"#C0B020", "#0060FF", "#FF0080", "#00FF60"};

// The channel number of "CH1".."CH4" (its third character), counted from 0.
std::optional<int> channelDigit(const std::string& channelName) {
    if (channelName.size() < 3) return std::nullopt;
    const char digit = channelName[2];
    if (digit < '1' || digit > '4') return std::nullopt;
    return digit - '1';
}

}  // namespace

QColor channelColour(const std::string& channelName) {
    if (const auto digit = channelDigit(channelName)) return QColor(kColours[*digit]);
    return QColor("#808080");
}

QColor channelColour(const std::string& channelName, const std::vector<std::string>& names) {
    if (channelDigit(channelName)) return channelColour(channelName);
    bool taken[4] = {};
    for (const std::string& n : names)
        if (const auto digit = channelDigit(n)) taken[*digit] = true;
    int next = 0;
    for (const std::string& n : names) {
        if (channelDigit(n)) continue;
        while (next < 4 && taken[next]) ++next;
        if (next == 4) break;
        if (n == channelName) return QColor(kColours[next]);
        ++next;
    }
    return channelColour(channelName);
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

std::optional<std::string> beyondPlot(const Record& record) {
    const std::size_t k = record.channelCount();
    if (k == 0) return std::nullopt;
    const long long n = record.points_num.value_or(0);
    const TimeAxis t = timeAxis(n, record.dt[0], record.hpos[0], analysis::thinningFactor(n, static_cast<int>(k)));
    if (!QCPRange::validRange(t.start, t.end))
        return console::format("the record's times (%g s to %g s) lie beyond what the plot can show", t.start, t.end);
    for (std::size_t s = 0; s < k; ++s) {
        const double low = -4 * record.vdiv[s] - record.vpos[s], high = 4 * record.vdiv[s] - record.vpos[s];
        if (!QCPRange::validRange(std::min(low, high), std::max(low, high)))
            return console::format("the values of %s (%g to %g) lie beyond what the plot can show",
                                   record.ch_list[s].c_str(), low, high);
    }
    return std::nullopt;
}

void resetFigure(QCustomPlot& plot) {
    removeLogicLanes(plot);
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

// Time ticks in engineering notation: one SI prefix per view, chosen by the
// larger end of the range ("3.001250 ms"), with as many decimals as the tick
// step needs to tell ticks apart, and only as many ticks as the axis has
// room for side by side. The axis title stays "Time (sec)".
class TimeTicker : public QCPAxisTicker {
public:
    explicit TimeTicker(QCPAxis* axis) : axis_(axis) {}

protected:
    double getTickStep(const QCPRange& range) override {
        // Labels as wide as the widest of this range, plus a gap, side by side.
        setTickCount(5);
        prepare(range, QCPAxisTicker::getTickStep(range));
        const QCPAxisRect* rect = axis_ ? axis_->axisRect() : nullptr;
        const int pixels = rect ? rect->width() : 0;
        if (pixels > 0) {
            const QFontMetrics metrics(axis_->tickLabelFont());
            const int widest = std::max(metrics.horizontalAdvance(label(range.lower)),
                                        metrics.horizontalAdvance(label(range.upper)));
            setTickCount(std::max(1, std::min(10, pixels / (widest + 24) - 1)));
        }
        double step = QCPAxisTicker::getTickStep(range);
        prepare(range, step);
        // The finer step may need a decimal more: widen until the labels fit.
        if (pixels > 0) {
            const QFontMetrics metrics(axis_->tickLabelFont());
            const int widest = std::max(metrics.horizontalAdvance(label(range.lower)),
                                        metrics.horizontalAdvance(label(range.upper)));
            while (range.size() / step * (widest + 12) > pixels && tickCount() > 1) {
                setTickCount(tickCount() - 1);
                step = QCPAxisTicker::getTickStep(range);
                prepare(range, step);
            }
        }
        return step;
    }

    QString getTickLabel(double tick, const QLocale&, QChar, int) override { return label(tick); }

private:
    void prepare(const QCPRange& range, double step) {
        const double far = std::max(std::abs(range.lower), std::abs(range.upper));
        const double magnitude = far > 0 ? far : step;
        int exponent = magnitude > 0 ? static_cast<int>(std::floor(std::log10(magnitude) / 3)) * 3 : 0;
        exponent = std::max(-12, std::min(0, exponent));
        scale_ = std::pow(10.0, exponent);
        static const char* const kPrefixes[] = {"ps", "ns", "\u00b5s", "ms", "s"};
        unit_ = QString::fromUtf8(kPrefixes[(exponent + 12) / 3]);
        step_ = step / scale_;
        decimals_ = 0;
        if (step_ > 0) {
            decimals_ = std::max(0, static_cast<int>(std::ceil(-std::log10(step_) - 1e-9)));
            // 2.5 or 0.25 steps need the digit after the leading one too.
            while (decimals_ < 15) {
                const double units = step_ * std::pow(10.0, decimals_);
                if (std::abs(units - std::round(units)) < 1e-6 * units) break;
                ++decimals_;
            }
        }
    }

    QString label(double t) const {
        double v = t / scale_;
        if (std::abs(v) < step_ * 1e-6) v = 0;  // no "-0.000"
        return QString::number(v, 'f', decimals_) + " " + unit_;
    }

    QCPAxis* axis_;
    double scale_ = 1, step_ = 1;
    int decimals_ = 0;
    QString unit_ = "s";
};

void useTimeTicks(QCustomPlot& plot) {
    if (dynamic_cast<TimeTicker*>(plot.xAxis->ticker().data())) return;
    plot.xAxis->setTicker(QSharedPointer<TimeTicker>::create(plot.xAxis));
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
                 std::shared_ptr<const analysis::Summary> summary, bool replot) {
    const Record& dso = *record;
    const int k = static_cast<int>(dso.channelCount());
    const long long n = dso.points_num.value_or(0);
    resetFigure(plot);

    const int f = analysis::thinningFactor(n, k);
    // A record of logic channels only takes its times from them.
    const LogicChannels& logic = dso.logic;
    const TimeAxis t = k > 0 ? timeAxis(n, dso.dt[0], dso.hpos[0], f)
                             : timeAxis(static_cast<long long>(logic.samples), logic.dt,
                                        logic.t0 + static_cast<double>(logic.samples) * logic.dt / 2, 1);
    auto failed = [&](const std::string& why) {
        console::line("e: " + why);
        return -1;
    };
    if (const auto why = beyondPlot(dso)) return failed(*why);
    plot.xAxis->setLabel("Time (sec)");
    plot.xAxis->setRange(t.start, t.end);
    useTimeTicks(plot);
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
            graph->setPen(QPen(channelColour(name, dso.ch_list), 1, Qt::SolidLine));
            graph->setLineStyle(QCPGraph::lsLine);
        } catch (const std::exception& e) {
            return failed(e.what());
        }
    }

    if (!logic.empty()) addLogicLanes(plot, record, summary);

    // Solid traces without gaps: one polyline each instead of a line per segment.
    plot.setPlottingHint(QCP::phFastPolylines, true);
    // Pan and zoom move every trace, not only the first.
    if (k > 0) {
        plot.axisRect()->setRangeDragAxes({plot.xAxis}, valueAxes);
        plot.axisRect()->setRangeZoomAxes({plot.xAxis}, valueAxes);
    }

    if (k > 1) {
        for (int i = 0; i < plot.graphCount(); ++i) plot.graph(i)->addToLegend();
        plot.legend->setVisible(true);
        plot.axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    }
    // An off-screen plot renders when it is saved; a queued replot costs it nothing.
    if (replot) plot.replot(plot.isVisible() ? QCustomPlot::rpRefreshHint : QCustomPlot::rpQueuedReplot);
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
