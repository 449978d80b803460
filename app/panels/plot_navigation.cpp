#include "app/panels/plot_navigation.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

#include "app/guard.h"

PlotNavigation::PlotNavigation(QCustomPlot* plot, QObject* parent) : QObject(parent), plot_(plot) {
    connect(plot, &QCustomPlot::mouseWheel, this, [this](QWheelEvent* e) { guarded([&] { wheel(e); }); });
    connect(plot, &QCustomPlot::mousePress, this, [this](QMouseEvent* e) { guarded([&] { pressed(e); }); });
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
            if (axis->visible() && (!only || axis == only)) axis->scaleRange(factor, axis->pixelToCoord(y));
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void PlotNavigation::wheel(QWheelEvent* event) {
    if (plot_->graphCount() == 0 || !plot_->xAxis->visible()) return;
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    const double factor = std::pow(kWheelStep, steps);
    const QPointF at = event->position();
    if (event->modifiers() & Qt::ControlModifier) {
        // Over one of the value axes: that one; over the traces: all of them.
        QCPAxis* under = nullptr;
        for (QCPAxis* axis : plot_->axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight))
            if (axis->visible() && axis->selectTest(at, false) >= 0 && axis->selectTest(at, false) < plot_->selectionTolerance())
                under = axis;
        zoomValues(factor, at.y(), under);
    } else {
        zoomTime(factor, plot_->xAxis->pixelToCoord(at.x()));
    }
    event->accept();
}

// A rectangle zoom acts on the time axis only, unless Shift is held as it
// starts: traces keep the vertical scale the user set.
void PlotNavigation::pressed(QMouseEvent* event) {
    const bool vertical = event->modifiers() & Qt::ShiftModifier;
    for (QCPAxisRect* rect : plot_->axisRects())
        rect->setRangeZoomAxes(rect->axes(QCPAxis::atBottom | QCPAxis::atTop),
                               vertical ? rect->axes(QCPAxis::atLeft | QCPAxis::atRight) : QList<QCPAxis*>());
}
