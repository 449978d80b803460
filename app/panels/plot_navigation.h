// Moving about a deep record on the waveform plot without the Zoom and Pan
// buttons: the wheel zooms the time axis around the pointer (with Ctrl the
// value axis under the pointer, or every one), keys zoom and pan, and a
// rectangle zoom changes the time axis only unless Shift is held as it starts.
// Every change stays inside the record and above a few samples.
//
// Each trace's value axis can also be moved and scaled on screen apart from
// the others (drag or wheel on the axis; Auto and Reset from its right-click
// menu), and the "lanes" arrangement gives each trace a band of its own. Only
// the axes' ranges change: a value read through an axis (cursors) and every
// measurement stay what they were.
#pragma once

#include <QObject>

#include <QList>
#include <QPointer>

#include <functional>
#include <map>
#include <vector>

class QCustomPlot;
class QCPAxis;
class QWheelEvent;
class QMouseEvent;
class QCPRange;

class PlotNavigation : public QObject {
public:
    PlotNavigation(QCustomPlot* plot, QObject* parent);

    // The record's extent on the time axis and the narrowest view (a few
    // samples); until set, the time axis is not limited.
    void setBounds(double lower, double upper, double narrowest);
    void clearBounds();

    // Time axis: zoom by `factor` (< 1 zooms in) around time `at`; pan by a
    // fraction of the view (negative: earlier). Value axes: zoom each around its value at pixel y.
    void zoomTime(double factor, double at);
    void zoomTimeAroundCentre(double factor);
    void panTime(double fraction);
    void zoomValues(double factor, double y, QCPAxis* only = nullptr);

    // Ctrl-wheel is vertical; what a wheel step zooms by.
    static constexpr double kWheelStep = 0.8;

    // The traces' value axes, in lane order (left axis, then the right ones
    // that carry a trace); each one's first range is its native one.
    std::vector<QCPAxis*> traceAxes() const;
    // A new drawing: every axis's current range is its native one.
    void newDrawing();
    // Lanes on or off; each trace put back in its lane, or at its native range.
    void setLanes(bool on);
    bool lanes() const { return lanes_; }
    // Every trace at rest: its lane or its native range (Home).
    void arrange();
    // Traces added or removed (math channels, references): lanes take them in.
    void tracesChanged();
    // One trace: back to rest, or fitted to what it shows in the view.
    void resetTrace(QCPAxis* axis);
    void autoTrace(QCPAxis* axis);
    // The value axis at pixel `at`, if any.
    QCPAxis* valueAxisAt(const QPointF& at) const;
    // The range an axis rests at (its lane or native range).
    QCPRange restRange(QCPAxis* axis);

private:
    void wheel(QWheelEvent* event);
    void pressed(QMouseEvent* event);
    void moved(QMouseEvent* event);
    void setTime(double lower, double upper);
    void axisMenu(QCPAxis* axis, const QPoint& global);
    QCPRange nativeOf(QCPAxis* axis);

    QCustomPlot* plot_;
    bool bounded_ = false;
    double lower_ = 0, upper_ = 0, narrowest_ = 0;
    bool lanes_ = false;
    std::map<QCPAxis*, std::pair<QPointer<QCPAxis>, std::pair<double, double>>> native_;
    QPointer<QCPAxis> dragged_;  // an axis being dragged
    double dragY_ = 0;
};
