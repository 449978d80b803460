// One trace of a record on a QCustomPlot, drawn at the plot's resolution from
// the record itself: the graph keeps only the points of the current view (a few
// per pixel column) and works them out again whenever the view or the plot's
// size changes, so zoom, pan, resize and PNG saves at any size all see the
// full record while drawing holds no copy of it.
#pragma once

#include <qcustomplot.h>

#include <memory>

#include "analysis/summary.h"
#include "analysis/value_summary.h"
#include "record/record.h"
#include "record/value_channel.h"

namespace plot {

// What a trace is drawn from: a slot of a record, or a channel of values (a
// math channel) when `values` is set. The Home sequence is every f-th sample
// (f > 1 only for the thinned lengths); any view shorter than the record is
// drawn from every sample.
struct TraceSource {
    std::shared_ptr<const Record> record;
    std::shared_ptr<const analysis::Summary> summary;      // of every sample
    std::shared_ptr<const analysis::ChannelSummary> home;  // of every f-th sample; null when f is 1
    int slot = 0;
    int f = 1;
    float scale = 1;        // value of one code (Record::step, in 32-bit float as convertWaveform)
    double start = 0;       // time of sample 0
    double dt = 0;          // sample period
    long long points = 0;   // the record's length
    // A channel of values instead of the record's slot, with its summary (f is 1).
    std::shared_ptr<const ValueChannel> values;
    std::shared_ptr<const analysis::ValueSummary> valueSummary;
};
// A channel of values drawn the same way, placed by its own t0 and dt.
TraceSource valueSource(std::shared_ptr<const ValueChannel> values,
                        std::shared_ptr<const analysis::ValueSummary> summary);

class TraceGraph : public QCPGraph {
public:
    // One pixel column of a dense view: its lowest and highest value and the
    // value it ends on, which the next column's span reaches to so they join.
    struct Column {
        int x = 0;
        double lo = 0, hi = 0, last = 0;
    };

    TraceGraph(QCPAxis* keyAxis, QCPAxis* valueAxis, TraceSource source);

    // Works out the points of the key axis's current range and pixel width
    // (nothing when neither changed since the last time). Called by every
    // drawing of the graph; tests call it to look at the points.
    void refresh();
    // True while the samples in view are far enough apart to get a dot each.
    bool dotted() const { return dotted_; }

protected:
    void draw(QCPPainter* painter) override;

private:
    struct View {
        double lower = 0, upper = 0;
        int left = 0, width = -1;
        bool operator==(const View& o) const {
            return lower == o.lower && upper == o.upper && left == o.left && width == o.width;
        }
    };

    void drawColumns(QCPPainter* painter) const;

    TraceSource src_;
    View drawn_;
    QVector<QCPGraphData> points_;
    std::vector<Column> columns_;  // filled only while the view has more samples than columns
    bool dotted_ = false;
};

}  // namespace plot
