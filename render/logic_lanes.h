// A record's logic channels drawn as digital lanes, one per channel, under the
// analog traces and on their time axis: each pixel column shows a channel
// low, high or changing, read from the record's logic summary, so a view of
// 200 M samples costs a few dozen summary entries per column whatever the zoom.
#pragma once

#include <qcustomplot.h>

#include <memory>
#include <vector>

#include "analysis/summary.h"
#include "record/record.h"

namespace plot {

class LogicLanes : public QCPAbstractPlottable {
public:
    // Lane k (channel k of record->logic) lies between values N-1-k and N-k of
    // the value axis (N channels), the first at the top.
    LogicLanes(QCPAxis* keyAxis, QCPAxis* valueAxis, std::shared_ptr<const Record> record,
               std::shared_ptr<const analysis::Summary> summary);

    std::size_t lanes() const { return record_->logic.count(); }
    // Lane k's colour.
    static QColor laneColour(std::size_t k);
    // What a paint draws, in pixels: per lane, its level lines and its edges.
    std::vector<QVector<QLineF>> lines() const;

    double selectTest(const QPointF&, bool, QVariant* = nullptr) const override { return -1; }
    QCPRange getKeyRange(bool& foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth) const override;
    QCPRange getValueRange(bool& foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth,
                           const QCPRange& inKeyRange = QCPRange()) const override;

protected:
    void draw(QCPPainter* painter) override;
    void drawLegendIcon(QCPPainter*, const QRectF&) const override {}

private:
    std::shared_ptr<const Record> record_;
    std::shared_ptr<const analysis::Summary> summary_;
};

// Draws the record's logic channels in lanes: in an axis rect of their own
// under the traces' (sharing their time range both ways) when the record has
// analog channels, else on the plot's main axes. Nothing for a record without
// logic channels. `summary` holds their logic summary (built here when it does not).
void addLogicLanes(QCustomPlot& plot, std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary);
// Takes away what addLogicLanes added.
void removeLogicLanes(QCustomPlot& plot);

}  // namespace plot
