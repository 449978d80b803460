#include "app/waveform_plot.h"

#include <qcustomplot.h>

#include <climits>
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

// Fills the graph straight from the converted samples: one pre-sized vector of
// sorted keys handed to the container without another copy.
void fillTrace(QCPGraph& graph, const std::vector<float>& values, const TimeAxis& t) {
    if (static_cast<long long>(values.size()) != t.count)
        throw std::runtime_error(console::format(
            "time values and samples differ in length: %lld and %zu", t.count, values.size()));
    if (t.count > INT_MAX / static_cast<long long>(sizeof(QCPGraphData)))
        throw std::runtime_error(console::format("too many points to draw: %lld", t.count));
    QVector<QCPGraphData> data(static_cast<int>(t.count));
    QCPGraphData* out = data.data();
    for (int i = 0; i < data.size(); ++i) {
        out[i].key = t.first + i * t.step;
        out[i].value = values[static_cast<std::size_t>(i)];
    }
    graph.data()->set(data, true);
}

}  // namespace

int drawWaveform(QCustomPlot& plot, const Dso& dso, int mode,
                 const std::function<void(int ms)>& wait) {
    const int k = static_cast<int>(std::min<std::size_t>(dso.ch_list.size(), 4));
    const long long n = dso.points_num.value_or(0);
    resetFigure(plot);

    const int f = thinningFactor(n, k);
    const TimeAxis t = timeAxis(n, dso.dt[0], dso.hpos[0], f);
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
            QCPGraph* graph = plot.addGraph(plot.xAxis, axis);
            graph->setName(QString::fromStdString(name));
            graph->setPen(QPen(channelColour(name), 1, Qt::SolidLine));
            graph->setLineStyle(QCPGraph::lsLine);
            fillTrace(*graph, dso.convertWaveform(s, f), t);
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
    plot.replot();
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
