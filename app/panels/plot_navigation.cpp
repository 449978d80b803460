#include "app/panels/plot_navigation.h"

#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

#include "app/guard.h"

PlotNavigation::PlotNavigation(QCustomPlot* plot, QObject* parent) : QObject(parent), plot_(plot) {
    connect(plot, &QCustomPlot::mouseWheel, this, [this](QWheelEvent* e) { guarded([&] { wheel(e); }); });
    connect(plot, &QCustomPlot::mousePress, this, [this](QMouseEvent* e) { guarded([&] { pressed(e); }); });
    connect(plot, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) { guarded([&] { moved(e); }); });
    connect(plot, &QCustomPlot::mouseRelease, this, [this](QMouseEvent*) { dragged_ = nullptr; });
}

void PlotNavigation::setBounds(double lower, double upper, double narrowest) {
    bounded_ = upper > lower;
    lower_ = lower;
    upper_ = upper;
    narrowest_ = std::max(narrowest, 0.0);
}

void PlotNavigation::clearBounds() { bounded_ = false; }

// The view [lower, upper], no wider than the record, no narrower than the
// narrowest, shifted back inside the record when it runs past an end.
void PlotNavigation::setTime(double lower, double upper) {
    if (!(upper > lower) || !std::isfinite(lower) || !std::isfinite(upper)) return;
    if (bounded_) {
        const double whole = upper_ - lower_;
        double width = std::min(upper - lower, whole);
        if (narrowest_ > 0 && width < narrowest_) {
            const double centre = (lower + upper) / 2;
            width = std::min(narrowest_, whole);
            lower = centre - width / 2;
        }
        lower = std::clamp(lower, lower_, upper_ - width);
        upper = lower + width;
    }
    plot_->xAxis->setRange(lower, upper);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void PlotNavigation::zoomTime(double factor, double at) {
    const QCPRange r = plot_->xAxis->range();
    setTime(at - (at - r.lower) * factor, at + (r.upper - at) * factor);
}

void PlotNavigation::zoomTimeAroundCentre(double factor) { zoomTime(factor, plot_->xAxis->range().center()); }

void PlotNavigation::panTime(double fraction) {
    const QCPRange r = plot_->xAxis->range();
    const double by = r.size() * fraction;
    setTime(r.lower + by, r.upper + by);
}

void PlotNavigation::zoomValues(double factor, double y, QCPAxis* only) {
    for (QCPAxisRect* rect : plot_->axisRects())
        for (QCPAxis* axis : rect->axes(QCPAxis::atLeft | QCPAxis::atRight))
            if (!only || axis == only) axis->scaleRange(factor, axis->pixelToCoord(y));
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

QCPAxis* PlotNavigation::valueAxisAt(const QPointF& at) const {
    for (QCPAxis* axis : plot_->axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight))
        if (axis->visible() && axis->selectTest(at, false) >= 0) return axis;
    return nullptr;
}

void PlotNavigation::wheel(QWheelEvent* event) {
    if (plot_->graphCount() == 0 || !plot_->xAxis->visible()) return;
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    const double factor = std::pow(kWheelStep, steps);
    const QPointF at = event->position();
    // Over a value axis: that trace alone; Ctrl over the traces: every value axis.
    if (QCPAxis* under = valueAxisAt(at))
        zoomValues(factor, at.y(), under);
    else if (event->modifiers() & Qt::ControlModifier)
        zoomValues(factor, at.y());
    else
        zoomTime(factor, plot_->xAxis->pixelToCoord(at.x()));
    event->accept();
}

// A rectangle zoom acts on the time axis only, unless Shift is held as it
// starts: traces keep the vertical scale the user set. A press on a value
// axis grabs that trace (left button) or offers its menu (right button).
void PlotNavigation::pressed(QMouseEvent* event) {
    const bool vertical = event->modifiers() & Qt::ShiftModifier;
    for (QCPAxisRect* rect : plot_->axisRects())
        rect->setRangeZoomAxes(rect->axes(QCPAxis::atBottom | QCPAxis::atTop),
                               vertical ? rect->axes(QCPAxis::atLeft | QCPAxis::atRight) : QList<QCPAxis*>());
    dragged_ = nullptr;
    if (plot_->graphCount() == 0) return;
    QCPAxis* axis = valueAxisAt(event->pos());
    if (!axis) return;
    if (event->button() == Qt::LeftButton) {
        dragged_ = axis;
        dragY_ = event->pos().y();
    } else if (event->button() == Qt::RightButton) {
        axisMenu(axis, event->globalPos());
    }
}

void PlotNavigation::moved(QMouseEvent* event) {
    if (!dragged_ || !(event->buttons() & Qt::LeftButton)) return;
    const double y = event->pos().y();
    dragged_->moveRange(dragged_->pixelToCoord(dragY_) - dragged_->pixelToCoord(y));
    dragY_ = y;
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void PlotNavigation::axisMenu(QCPAxis* axis, const QPoint& global) {
    auto* menu = new QMenu(plot_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QCPAxis> which(axis);
    menu->addAction("&Auto", this, [this, which] { guarded([&] { if (which) autoTrace(which); }); });
    menu->addAction("&Reset", this, [this, which] { guarded([&] { if (which) resetTrace(which); }); });
    QAction* lanes = menu->addAction("&Lanes", this, [this](bool on) { guarded([&] { setLanes(on); }); });
    lanes->setCheckable(true);
    lanes->setChecked(lanes_);
    menu->popup(global);
}

std::vector<QCPAxis*> PlotNavigation::traceAxes() const {
    std::vector<QCPAxis*> axes;
    QCPAxisRect* rect = plot_->axisRect();
    QList<QCPAxis*> candidates = rect->axes(QCPAxis::atLeft);
    candidates << rect->axes(QCPAxis::atRight);
    for (QCPAxis* axis : candidates) {
        bool carries = false;
        for (int i = 0; i < plot_->graphCount() && !carries; ++i) carries = plot_->graph(i)->valueAxis() == axis;
        if (carries) axes.push_back(axis);
    }
    return axes;
}

void PlotNavigation::newDrawing() {
    native_.clear();
    for (QCPAxis* axis : traceAxes()) native_[axis] = {axis, {axis->range().lower, axis->range().upper}};
    if (lanes_) arrange();
}

// The native range of an axis: as first drawn. An axis seen for the first
// time takes its range as it is now, but a hidden one (a math channel at the
// left axis's scale) takes the left axis's native range, whatever its lane.
QCPRange PlotNavigation::nativeOf(QCPAxis* axis) {
    auto it = native_.find(axis);
    if (it != native_.end() && it->second.first == axis)
        return QCPRange(it->second.second.first, it->second.second.second);
    QCPRange r = axis->range();
    if (!axis->visible() && axis != plot_->yAxis) r = nativeOf(plot_->yAxis);
    native_[axis] = {axis, {r.lower, r.upper}};
    return r;
}

// Lane i of k (from the top) shows the native range in the i-th k-th of the height.
QCPRange PlotNavigation::restRange(QCPAxis* axis) {
    const QCPRange own = nativeOf(axis);
    if (!lanes_) return own;
    const std::vector<QCPAxis*> axes = traceAxes();
    const auto at = std::find(axes.begin(), axes.end(), axis);
    if (at == axes.end() || axes.size() < 2) return own;
    const double k = static_cast<double>(axes.size()), i = static_cast<double>(at - axes.begin());
    const double lower = own.lower - own.size() * (k - 1 - i);
    return QCPRange(lower, lower + own.size() * k);
}

void PlotNavigation::arrange() {
    for (QCPAxis* axis : traceAxes()) axis->setRange(restRange(axis));
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void PlotNavigation::setLanes(bool on) {
    lanes_ = on;
    arrange();
}

void PlotNavigation::tracesChanged() {
    // Forget axes that are gone; a lane each for the ones that came.
    for (auto it = native_.begin(); it != native_.end();)
        it = it->second.first ? std::next(it) : native_.erase(it);
    if (lanes_) arrange();
}

void PlotNavigation::resetTrace(QCPAxis* axis) {
    axis->setRange(restRange(axis));
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

// Fitted to the highest and lowest value its traces show in the view, a
// tenth to spare; in lanes, within its band.
void PlotNavigation::autoTrace(QCPAxis* axis) {
    double lo = 0, hi = 0;
    bool any = false;
    for (int i = 0; i < plot_->graphCount(); ++i) {
        QCPGraph* g = plot_->graph(i);
        if (g->valueAxis() != axis) continue;
        bool found = false;
        const QCPRange r = g->getValueRange(found, QCP::sdBoth, plot_->xAxis->range());
        if (!found) continue;
        lo = any ? std::min(lo, r.lower) : r.lower;
        hi = any ? std::max(hi, r.upper) : r.upper;
        any = true;
    }
    if (!any) return;
    const double margin = std::max((hi - lo) * 0.1, std::max(std::abs(hi), 1e-12) * 1e-6);
    QCPRange fit(lo - margin, hi + margin);
    const QCPRange rest = restRange(axis), own = nativeOf(axis);
    if (lanes_ && rest != own) {
        // The band's share of the height stays the same.
        const double k = rest.size() / own.size(), below = (own.lower - rest.lower) / own.size();
        const double lower = fit.lower - fit.size() * below;
        fit = QCPRange(lower, lower + fit.size() * k);
    }
    axis->setRange(fit);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}
