#include "app/waveform_plot.h"

#include <qcustomplot.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <future>
#include <system_error>
#include <stdexcept>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "app/guard.h"
#include "app/main_window.h"
#include "app/spectrum_view.h"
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


// The points of one trace and the lowest and highest value of every block of
// kBlock samples. Built from plain data only, so the traces of a
// long record can be built side by side on worker threads.
struct Trace {
    QVector<QCPGraphData> points;                  // a new vector, or
    QSharedPointer<QCPGraphDataContainer> reused;  // a spare container written in place
    std::vector<float> lows, highs;
    int size = 0;
};

constexpr int kBlock = 64;

// A long trace is written once and read only at the next render: streaming
// stores skip reading every destination cache line first, which halves the
// memory traffic of filling hundreds of megabytes.
#if defined(__x86_64__) || defined(_M_X64)
inline void storePoint(QCPGraphData* p, double key, double value) {
    long long k, v;
    std::memcpy(&k, &key, sizeof k);
    std::memcpy(&v, &value, sizeof v);
    _mm_stream_si64(reinterpret_cast<long long*>(&p->key), k);
    _mm_stream_si64(reinterpret_cast<long long*>(&p->value), v);
}
// Streaming stores are weakly ordered: fence them before another thread reads.
inline void storesDone() { _mm_sfence(); }
#else
inline void storePoint(QCPGraphData* p, double key, double value) {
    p->key = key;
    p->value = value;
}
inline void storesDone() {}
#endif

// Fills the points from the converted samples: one pre-sized vector of sorted
// keys handed to the graph without another copy. A spare container of the same
// length (the previous draw's) is written in place, so redrawing a record of
// the same length allocates nothing.
Trace buildTrace(const Record& dso, int slot, int f, const TimeAxis& t, QSharedPointer<QCPGraphDataContainer> spare) {
    const Samples& wave = dso.iWave[static_cast<std::size_t>(slot)];
    const long long available = f > 0 ? static_cast<long long>((wave.size() + f - 1) / f) : 0;
    if (available != t.count)
        throw std::runtime_error(
            console::format("time values and samples differ in length: %lld and %lld", t.count, available));
    if (t.count > INT_MAX / static_cast<long long>(sizeof(QCPGraphData)))
        throw std::runtime_error(console::format("too many points to draw: %lld", t.count));
    Trace trace;
    const int n = trace.size = static_cast<int>(t.count);
    QCPGraphData* out;
    if (spare && spare->size() == n) {
        trace.reused = std::move(spare);
        out = n ? &*trace.reused->begin() : nullptr;
    } else {
        spare.reset();
        trace.points.resize(n);
        out = trace.points.data();
    }
    const int blocks = (n + kBlock - 1) / kBlock;
    trace.lows.resize(static_cast<std::size_t>(blocks));
    trace.highs.resize(static_cast<std::size_t>(blocks));
    float lo = 0, hi = 0;
    dso.forEachValue(slot, f, [&](std::size_t i, float v) {
        storePoint(out + i, t.first + static_cast<double>(i) * t.step, v);
        if (i % kBlock == 0) {
            lo = hi = v;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (i % kBlock == kBlock - 1 || static_cast<int>(i) == n - 1) {
            trace.lows[i / kBlock] = lo;
            trace.highs[i / kBlock] = hi;
        }
    });
    storesDone();
    return trace;
}

// A graph that keeps its trace's block envelope, so a redraw of a long record
// (after a pan or zoom) reduces each pixel column from the blocks instead of
// visiting every sample. Columns keep what the library's own adaptive sampling
// keeps: first, lowest, highest and last value, so no peak is lost.
class TraceGraph : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

    void adopt(Trace&& trace) {
        lows_ = std::move(trace.lows);
        highs_ = std::move(trace.highs);
        envelopeSize_ = trace.size;
        if (trace.reused)
            setData(trace.reused);
        else
            data()->set(trace.points, true);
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

// Below this length a trace is built on the calling thread.
constexpr long long kParallelFrom = 1 << 20;

}  // namespace

int drawWaveform(QCustomPlot& plot, const Record& dso, int mode,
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

    // Convert and fill every slot's trace; the further slots of a long record on
    // worker threads. Labels, axes and errors still follow in slot order below.
    std::vector<std::future<Trace>> traces;
    for (int s = 0; s < k; ++s) {
        auto job = [&dso, s, f, &t, spare = std::move(spares[static_cast<std::size_t>(s)])]() mutable {
            return buildTrace(dso, s, f, t, std::move(spare));
        };
        if (s > 0 && t.count >= kParallelFrom) {
            try {
                traces.push_back(std::async(std::launch::async, std::move(job)));
                continue;
            } catch (const std::system_error&) {  // no thread to be had: build it here
            }
        }
        traces.push_back(std::async(std::launch::deferred, std::move(job)));
    }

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
            graph->adopt(traces[static_cast<std::size_t>(s)].get());
        } catch (const std::exception& e) {
            console::line(std::string("e: ") + e.what());
            if (mode == 1) {
                if (wait) wait(5000);
                console::line("Trying to plot again!");
            }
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
    // The 5 s waits of a failed drawing are timers, so the window stays live meanwhile.
    const int result = plot::drawWaveform(*canvas, *record, 0, nullptr);
    if (result == 0) {
        rememberHomeView();
        spectrumView->recordChanged();
    }
    if (result == -1 && mode == 1 && !retryPending_) {
        retryPending_ = true;
        later(5000, [this] {
            console::line("Trying to plot again!");
            later(5000, [this] {
                retryPending_ = false;
                guarded([this] { drawWaveform(0); });
            });
        });
    }
    return result;
}

void Window::showImage() {
    if (!im) throw std::runtime_error("No screen image has been decoded yet.");
    plot::showImage(*canvas, *im);
    rememberHomeView();
}
