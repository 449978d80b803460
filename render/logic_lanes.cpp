/*
 * Draws a record's logic channels as square-wave lanes stacked one unit high each on the value
 * axis, the first channel on top. addLogicLanes picks the axes, makes sure there is a summary
 * matching the record and creates the plottable; each paint then goes through lines(), which asks
 * the summary once per pixel column whether each channel was high, low or both. Record and summary
 * are shared and only read. removeLogicLanes finds the lanes again by type and object name;
 * addLogicLanes does not look for earlier lanes, so removal comes first when a plot is reused.
 */
#include "render/logic_lanes.h"

#include <algorithm>
#include <cmath>

namespace plot {

namespace {

// Names both the lanes' axis rect and the margin group, which is how later calls find them.
constexpr const char* kLanesRect = "logic lanes";
// The levels' places within a lane of height 1.
constexpr double kLow = 0.2, kHigh = 0.8;

}  // namespace

LogicLanes::LogicLanes(QCPAxis* keyAxis, QCPAxis* valueAxis, std::shared_ptr<const Record> record,
                       std::shared_ptr<const analysis::Summary> summary)
    : QCPAbstractPlottable(keyAxis, valueAxis), record_(std::move(record)), summary_(std::move(summary)) {
    setAntialiased(false);
    setAntialiasedFill(false);
}

// Colours repeat after eight lanes: lane 8 looks like lane 0.
QColor LogicLanes::laneColour(std::size_t k) {
    static const char* const kColours[] = {"#202020", "#8B4513", "#D00000", "#FF8C00",
                                           "#C0A000", "#008000", "#0040D0", "#8000C0"};
    return QColor(kColours[k % 8]);
}

// Ends one period after the start of the last sample, since that sample holds its level until
// then: 1000 samples of 1 ms from 0 span 0 to 1 s.
QCPRange LogicLanes::getKeyRange(bool& foundRange, QCP::SignDomain) const {
    const LogicChannels& l = record_->logic;
    foundRange = l.samples > 0;
    return QCPRange(l.t0, l.t0 + static_cast<double>(l.samples) * l.dt);
}

QCPRange LogicLanes::getValueRange(bool& foundRange, QCP::SignDomain, const QCPRange&) const {
    foundRange = lanes() > 0;
    return QCPRange(0, static_cast<double>(lanes()));
}

// Builds each lane's strokes in pixels by walking the columns from left to right and joining
// columns of equal level into one horizontal line. The result has one entry per channel even when
// there is nothing to draw, so its index is the lane number.
std::vector<QVector<QLineF>> LogicLanes::lines() const {
    const LogicChannels& l = record_->logic;
    const std::size_t n = l.count();
    std::vector<QVector<QLineF>> out(n);
    QCPAxis* key = keyAxis();
    QCPAxis* value = valueAxis();
    // Written as !(dt > 0) so that a NaN period is refused too, before it is divided by.
    if (!key || !value || n == 0 || l.samples == 0 || !(l.dt > 0) || !l.data) return out;
    const analysis::LogicSummary& summary = summary_->logic;
    // A summary of another length was not made from these samples, so its ranges would not
    // describe them.
    if (summary.count() != l.samples) return out;
    const QRect rect = key->axisRect()->rect();
    std::vector<double> low(n), high(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Lane 0 goes on top: with three channels its base is 2, so its low and high levels lie at
        // 2.2 and 2.8.
        const double base = static_cast<double>(n - 1 - k);
        low[k] = value->coordToPixel(base + kLow);
        high[k] = value->coordToPixel(base + kHigh);
    }
    // Per lane: the level of the run being drawn (-1: none) and where it began.
    std::vector<int> level(n, -1);
    std::vector<double> from(n, 0);
    // Ends a lane's horizontal run at x, skipping one of no length. It leaves level and from
    // alone; the callers set them where the drawing goes on.
    auto close = [&](std::size_t k, double x) {
        if (level[k] >= 0 && x > from[k]) {
            const double y = level[k] ? high[k] : low[k];
            out[k].push_back(QLineF(from[k], y, x, y));
        }
    };
    std::vector<std::uint8_t> ors(l.unitsize), ands(l.unitsize);
    const double last = static_cast<double>(l.samples - 1);
    for (int x = rect.left(); x <= rect.right(); ++x) {
        // The samples whose periods meet this pixel column.
        const double a = (key->pixelToCoord(x) - l.t0) / l.dt, b = (key->pixelToCoord(x + 1) - l.t0) / l.dt;
        // Sample i holds from t0 + i * dt until the next one, hence floor: a column from 2.4 to
        // 3.1 periods meets samples 2 and 3. min and max allow for a reversed time axis.
        const double lo = std::floor(std::min(a, b)), hi = std::floor(std::max(a, b));
        // Nothing was recorded in this column, so runs end here and level -1 makes the next one
        // start without a vertical stroke. The finite checks must come before the casts to size_t,
        // which are undefined for NaN and infinity.
        if (hi < 0 || lo > last || !std::isfinite(lo) || !std::isfinite(hi)) {
            for (std::size_t k = 0; k < n; ++k) {
                close(k, x);
                level[k] = -1;
            }
            continue;
        }
        // Clamped to the record; the test above ensures first <= end. Both are included in the
        // range.
        const auto first = static_cast<std::size_t>(std::max(0.0, lo));
        const auto end = static_cast<std::size_t>(std::min(last, hi));
        summary.range(l, first, end, ors.data(), ands.data());
        for (std::size_t k = 0; k < n; ++k) {
            // Bit 10 is bit 2 of byte 1. A set bit in the OR means some sample in the column was
            // high, a clear bit in the AND that some sample was low; both together mean an edge.
            const int bit = l.bits[k];
            const bool isHigh = (ors[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1;
            const bool isLow = !((ands[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1);
            if (isHigh && isLow) {
                // Edges within the column: one stroke across the lane, the run going on at the column's last level.
                const double at = x + 0.5;
                close(k, at);
                out[k].push_back(QLineF(at, low[k], at, high[k]));
                // The OR and AND do not tell the order of the levels, so the last sample itself is
                // read.
                level[k] = l.level(k, end) ? 1 : 0;
                from[k] = at;
            } else {
                const int now = isHigh ? 1 : 0;
                // The level changed exactly between two columns. The vertical stroke is drawn only
                // if a run came before it, not at the start of the data.
                if (level[k] != now) {
                    close(k, x);
                    if (level[k] >= 0) out[k].push_back(QLineF(x, low[k], x, high[k]));
                    level[k] = now;
                    from[k] = x;
                }
            }
        }
    }
    // Runs still open reach the far side of the last column; lanes at level -1 add nothing.
    for (std::size_t k = 0; k < n; ++k) close(k, rect.right() + 1);
    return out;
}

void LogicLanes::draw(QCPPainter* painter) {
    const auto all = lines();
    applyDefaultAntialiasingHint(painter);
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (all[k].isEmpty()) continue;
        painter->setPen(QPen(laneColour(k), 1));
        painter->drawLines(all[k]);
    }
}

void addLogicLanes(QCustomPlot& plot, std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary) {
    if (!record || record->logic.empty()) return;
    // A missing or mismatched summary is replaced by one built here, because lines() draws nothing
    // when the counts differ.
    if (!summary || summary->logic.count() != record->logic.samples) {
        auto built = std::make_shared<analysis::Summary>();
        built->logic = analysis::LogicSummary(record->logic, analysis::defaultThreads());
        summary = std::move(built);
    }
    const std::size_t n = record->logic.count();
    QCPAxis* key = plot.xAxis;
    QCPAxis* value = plot.yAxis;
    // Beside analog traces the lanes get an axis rect of their own below; a record of logic
    // channels only uses the plot's main axes.
    if (record->channelCount() > 0) {
        auto* rect = new QCPAxisRect(&plot);
        rect->setObjectName(kLanesRect);
        plot.plotLayout()->addElement(plot.plotLayout()->rowCount(), 0, rect);
        key = rect->axis(QCPAxis::atBottom);
        value = rect->axis(QCPAxis::atLeft);
        key->setTicker(plot.xAxis->ticker());
        key->setTickLabels(false);
        key->setRange(plot.xAxis->range());
        // One time range for traces and lanes, whichever is zoomed or dragged.
        QObject::connect(plot.xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), key, qOverload<const QCPRange&>(&QCPAxis::setRange));
        // The two connections do not chase each other, because setRange emits nothing when the
        // range is unchanged.
        QObject::connect(key, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), plot.xAxis, qOverload<const QCPRange&>(&QCPAxis::setRange));
        // Times line up: both rects keep the same left and right margins.
        auto* group = plot.findChild<QCPMarginGroup*>(kLanesRect);
        // The group outlives removeLogicLanes, which only detaches the main rect from it, so a
        // later call uses it again.
        if (!group) {
            group = new QCPMarginGroup(&plot);
            group->setObjectName(kLanesRect);
        }
        plot.axisRect()->setMarginGroup(QCP::msLeft | QCP::msRight, group);
        rect->setMarginGroup(QCP::msLeft | QCP::msRight, group);
        rect->setRangeDrag(Qt::Horizontal);
        rect->setRangeZoom(Qt::Horizontal);
        // Only the time axis is listed, so dragging or zooming cannot move the lanes off their 0
        // to n scale.
        rect->setRangeDragAxes({key}, {});
        rect->setRangeZoomAxes({key}, {});
        // The lanes take a share of the height by their number, at most half.
        const double share = std::min(0.5, 0.06 * static_cast<double>(n) + 0.04);
        plot.plotLayout()->setRowStretchFactor(0, 1);
        // Turns a share of the whole into a factor against row 0's 1: four lanes have a share of
        // 0.28 and a factor of 0.28 / 0.72, about 0.39. Eight lanes would come to 0.52 and are
        // held at 0.5, a factor of 1.
        plot.plotLayout()->setRowStretchFactor(1, share / (1 - share));
        plot.plotLayout()->setRowSpacing(0);
    } else {
        plot.axisRect()->setRangeDragAxes({plot.xAxis}, {});
        plot.axisRect()->setRangeZoomAxes({plot.xAxis}, {});
    }
    auto ticker = QSharedPointer<QCPAxisTickerText>::create();
    // Names sit at mid-lane, counted from the top as in lines(): the first of three at 2.5.
    for (std::size_t k = 0; k < n; ++k)
        ticker->addTick(static_cast<double>(n - 1 - k) + 0.5, QString::fromStdString(record->logic.names[k]));
    value->setTicker(ticker);
    value->setSubTicks(false);
    value->setRange(0, static_cast<double>(n));
    value->setLabel(QString());
    value->grid()->setVisible(false);
    // The plottable registers itself with the plot, which then owns and deletes it.
    new LogicLanes(key, value, std::move(record), std::move(summary));
}

void removeLogicLanes(QCustomPlot& plot) {
    // Lanes go first, while the axes they hang on still exist. Counting down keeps the remaining
    // indexes valid as entries are removed.
    for (int i = plot.plottableCount() - 1; i >= 0; --i)
        if (dynamic_cast<LogicLanes*>(plot.plottable(i))) plot.removePlottable(i);
    QCPLayoutGrid* layout = plot.plotLayout();
    for (int i = layout->elementCount() - 1; i >= 0; --i) {
        auto* rect = qobject_cast<QCPAxisRect*>(layout->elementAt(i));
        if (rect && rect->objectName() == kLanesRect) layout->removeAt(i);
    }
    // removeAt leaves an empty cell in the grid; this drops the row, so the next lanes rect lands
    // in row 1 again, where its stretch factor is set.
    layout->simplify();
    // Lets the main rect work out its side margins alone again.
    plot.axisRect()->setMarginGroup(QCP::msLeft | QCP::msRight, nullptr);
    // The main value axis drew lane names for a record of logic channels only.
    if (dynamic_cast<QCPAxisTickerText*>(plot.yAxis->ticker().data())) {
        plot.yAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
        plot.yAxis->setSubTicks(true);
        plot.yAxis->grid()->setVisible(true);
    }
}

}  // namespace plot
