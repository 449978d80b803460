#include "app/waveform_plot.h"

#include <qcustomplot.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "app/main_window.h"
#include "driver/console.h"
#include "driver/dso.h"

namespace plot {

int thinningFactor(long long points, int channels) {
    struct Row {
        long long points;
        int many, two, one;  // k >= 3, k = 2, k = 1
    };
    static constexpr Row kTable[] = {
        {20000000, 4, 4, 2},
        {100000000, 40, 20, 10},
        {200000000, 80, 40, 20},
    };
    for (const Row& r : kTable)
        if (r.points == points) return channels >= 3 ? r.many : channels == 2 ? r.two : r.one;
    return 1;
}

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

// A trace that keeps the minimum and maximum of every block of kBlock samples,
// so a redraw of a long record (after a pan or zoom) reduces each pixel column
// from the blocks instead of visiting every sample. Columns keep what the
// library's own adaptive sampling keeps: first, lowest, highest and last value,
// so no peak is lost.
class TraceGraph : public QCPGraph {
public:
    static constexpr int kBlock = 64;
    using QCPGraph::QCPGraph;

    // Fills the container from the converted samples: one pre-sized vector of
    // sorted keys handed over without another copy, and the block envelope.
    // A spare container of the same length (the previous draw's) is written in
    // place, so redrawing a record of the same length allocates nothing.
    void fill(const std::vector<float>& values, const TimeAxis& t,
              QSharedPointer<QCPGraphDataContainer> spare) {
        if (static_cast<long long>(values.size()) != t.count)
            throw std::runtime_error(console::format(
                "time values and samples differ in length: %lld and %zu", t.count, values.size()));
        if (t.count > INT_MAX / static_cast<long long>(sizeof(QCPGraphData)))
            throw std::runtime_error(console::format("too many points to draw: %lld", t.count));
        const int n = static_cast<int>(t.count);
        QVector<QCPGraphData> points;
        QCPGraphData* out;
        if (spare && spare->size() == n) {
            out = n ? &*spare->begin() : nullptr;
        } else {
            spare.reset();
            points.resize(n);
            out = points.data();
        }
        const int blocks = (n + kBlock - 1) / kBlock;
        lows_.assign(static_cast<std::size_t>(blocks), 0);
        highs_.assign(static_cast<std::size_t>(blocks), 0);
        for (int b = 0; b < blocks; ++b) {
            const int end = std::min(n, (b + 1) * kBlock);
            float lo = values[static_cast<std::size_t>(b) * kBlock], hi = lo;
            for (int i = b * kBlock; i < end; ++i) {
                const float v = values[static_cast<std::size_t>(i)];
                out[i].key = t.first + i * t.step;
                out[i].value = v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            lows_[static_cast<std::size_t>(b)] = lo;
            highs_[static_cast<std::size_t>(b)] = hi;
        }
        envelopeSize_ = n;
        if (spare)
            setData(spare);
        else
            data()->set(points, true);
    }

protected:
    void getOptimizedLineData(QVector<QCPGraphData>* lineData, const QCPGraphDataContainer::const_iterator& begin,
                              const QCPGraphDataContainer::const_iterator& end) const override {
        QCPAxis* keyAxis = mKeyAxis.data();
        const auto first = mDataContainer->constBegin();
        const bool usable = lineData && keyAxis && mAdaptiveSampling && begin != end &&
                            mDataContainer->size() == envelopeSize_ && keyAxis->scaleType() == QCPAxis::stLinear &&
                            !keyAxis->rangeReversed() && keyAxis->orientation() == Qt::Horizontal;
        const double span = usable ? keyAxis->coordToPixel((end - 1)->key) - keyAxis->coordToPixel(begin->key) : 0;
        // Fewer than two points per pixel: the library's own way draws them one to one.
        if (!usable || end - begin < 2 * span + 2) {
            QCPGraph::getOptimizedLineData(lineData, begin, end);
            return;
        }
        lineData->reserve(static_cast<int>(4 * span) + 8);
        auto it = begin;
        while (it != end) {
            // The points of this pixel column: keys below the column's right edge.
            const double edge = keyAxis->pixelToCoord(std::floor(keyAxis->coordToPixel(it->key)) + 1);
            auto last = std::lower_bound(it + 1, end, edge,
                                         [](const QCPGraphData& d, double key) { return d.key < key; }) -
                        1;
            if (last == it) {
                lineData->append(*it);
            } else {
                double lo, hi;
                range(static_cast<int>(it - first), static_cast<int>(last - first), lo, hi);
                const double mid = (it->key + last->key) / 2;
                lineData->append(*it);
                lineData->append(QCPGraphData(mid, lo));
                lineData->append(QCPGraphData(mid, hi));
                lineData->append(*last);
            }
            it = last + 1;
        }
    }

private:
    // Lowest and highest value of samples a..b (inclusive).
    void range(int a, int b, double& lo, double& hi) const {
        const QCPGraphData* d = &*mDataContainer->constBegin();
        lo = hi = d[a].value;
        auto scan = [&](int from, int to) {  // [from, to)
            for (int i = from; i < to; ++i) {
                lo = std::min(lo, d[i].value);
                hi = std::max(hi, d[i].value);
            }
        };
        const int fullFrom = (a + kBlock - 1) / kBlock, fullTo = (b + 1) / kBlock;
        if (fullFrom >= fullTo) {
            scan(a, b + 1);
            return;
        }
        scan(a, fullFrom * kBlock);
        for (int k = fullFrom; k < fullTo; ++k) {
            lo = std::min(lo, static_cast<double>(lows_[static_cast<std::size_t>(k)]));
            hi = std::max(hi, static_cast<double>(highs_[static_cast<std::size_t>(k)]));
        }
        scan(fullTo * kBlock, b + 1);
    }

    std::vector<float> lows_, highs_;
    int envelopeSize_ = -1;
};

}  // namespace

int drawWaveform(QCustomPlot& plot, const Dso& dso, int mode,
                 const std::function<void(int ms)>& wait) {
    const int k = static_cast<int>(std::min<std::size_t>(dso.ch_list.size(), 4));
    const long long n = dso.points_num.value_or(0);
    // The previous traces' containers, reused by a trace of the same length.
    std::vector<QSharedPointer<QCPGraphDataContainer>> spares;
    for (int i = 0; i < plot.graphCount(); ++i) spares.push_back(plot.graph(i)->data());
    resetFigure(plot);

    const int f = thinningFactor(n, k);
    const TimeAxis t = timeAxis(n, dso.dt[0], dso.hpos[0], f);
    spares.resize(static_cast<std::size_t>(k));
    for (auto& spare : spares)  // free the ones that don't fit before allocating new ones
        if (spare && spare->size() != t.count) spare.reset();
    plot.xAxis->setLabel("Time (sec)");
    plot.xAxis->setRange(t.start, t.end);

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
            auto* graph = new TraceGraph(plot.xAxis, axis);
            graph->setName(QString::fromStdString(name));
            graph->setPen(QPen(channelColour(name), 1, Qt::SolidLine));
            graph->setLineStyle(QCPGraph::lsLine);
            graph->fill(dso.convertWaveform(s, f), t, std::move(spares[static_cast<std::size_t>(s)]));
        } catch (const std::exception& e) {
            console::line(std::string("e: ") + e.what());
            if (mode == 1) {
                if (wait) wait(5000);
                console::line("Trying to plot again!");
            }
            return -1;
        }
    }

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

int Window::drawWaveform(int mode) {
    const int result = plot::drawWaveform(*canvas, *dso, mode, wait);
    if (result == 0) rememberHomeView();
    return result;
}

void Window::showImage() {
    if (!dso->im) throw std::runtime_error("No screen image has been decoded yet.");
    plot::showImage(*canvas, *dso->im);
    rememberHomeView();
}
