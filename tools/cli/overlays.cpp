// korvane-cli render --math / --reference: a math channel and a reference
// drawn over the record the window's way: each pixel column's lowest and
// highest value, the reference behind the traces in a muted colour of its
// channel, the math channel on an axis of its own when its unit differs.
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

#include "analysis/channel_values.h"
#include "analysis/measure.h"
#include "render/waveform_plot.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

// The lowest and highest value of each of `columns` columns of the time range
// (every sample where there are fewer than two a column).
void addEnvelope(QCPGraph* graph, const ValueChannel& c, const QCPRange& times, int columns) {
    const auto view = analysis::view(c);
    const auto in = analysis::samplesBetween(view, times.lower, times.upper);
    QVector<double> t, v;
    if (in.size() <= static_cast<std::size_t>(2 * columns)) {
        for (std::size_t i = in.first; i < in.last; ++i) {
            t << c.time(static_cast<double>(i));
            v << c.values[i];
        }
    } else {
        const double per = static_cast<double>(in.size()) / columns;
        for (int col = 0; col < columns; ++col) {
            const auto a = in.first + static_cast<std::size_t>(col * per);
            const auto b = std::min(in.last, in.first + static_cast<std::size_t>((col + 1) * per));
            if (a >= b) continue;
            const auto [lo, hi] = std::minmax_element(c.values.begin() + static_cast<std::ptrdiff_t>(a),
                                                      c.values.begin() + static_cast<std::ptrdiff_t>(b));
            const double at = c.time(static_cast<double>(a + b) / 2);
            t << at << at;
            v << *lo << *hi;
        }
    }
    graph->setData(t, v, true);
}

QCPAxis* axisOfChannel(QCustomPlot& plot, const std::string& name) {
    for (int i = 0; i < plot.graphCount(); ++i)
        if (plot.graph(i)->name().toStdString() == name) return plot.graph(i)->valueAxis();
    return plot.yAxis;
}

}  // namespace

void drawOverlays(QCustomPlot& plot, const Record& record, const Overlays& o, int width) {
    const QCPRange times = plot.xAxis->range();
    const int columns = std::max(1, plot.axisRect()->width() > 0 ? plot.axisRect()->width() : width);
    if (o.reference) {
        if (!plot.layer("references")) plot.addLayer("references", plot.layer("main"), QCustomPlot::limBelow);
        const Record& ref = *o.reference;
        for (std::size_t s = 0; s < ref.channelCount(); ++s) {
            const std::string& name = ref.ch_list[s];
            auto* graph = plot.addGraph(plot.xAxis, axisOfChannel(plot, name));
            graph->setLayer("references");
            QColor muted = plot::channelColour(name);
            muted.setAlpha(110);
            graph->setPen(QPen(muted, 1));
            graph->setName(QString::fromStdString("REF " + name + " (" + o.referenceName + ")"));
            addEnvelope(graph, analysis::slotValues(ref, static_cast<int>(s)), times, columns);
        }
    }
    if (o.math) {
        const ValueChannel& m = *o.math;
        QCPAxis* axis = plot.yAxis;
        if (record.channelCount() == 0 || m.unit != record.vunit[0]) {
            axis = plot.axisRect()->addAxis(QCPAxis::atRight);
            const std::string label = console::format("%s Units: %s", m.name.c_str(), m.unit.c_str());
            axis->setLabel(QString::fromStdString(label));
            const auto [lo, hi] = std::minmax_element(m.values.begin(), m.values.end());
            const double margin = std::max(1e-12, (*hi - *lo) * 0.1);
            if (lo != m.values.end()) axis->setRange(*lo - margin, *hi + margin);
        }
        auto* graph = plot.addGraph(plot.xAxis, axis);
        graph->setPen(QPen(QColor(200, 0, 200), 1));
        graph->setName(QString::fromStdString(m.name + " = " + m.expression));
        addEnvelope(graph, m, times, columns);
    }
    for (int i = 0; i < plot.graphCount(); ++i) {
        plot.graph(i)->removeFromLegend();
        plot.graph(i)->addToLegend();
    }
    plot.legend->setVisible(true);
    plot.axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
}

}  // namespace cli
