// Moving about a deep record on the waveform plot without the Zoom and Pan
// buttons: the wheel zooms the time axis around the pointer (with Ctrl the
// value axis under the pointer, or every one), keys zoom and pan, and a
// rectangle zoom changes the time axis only unless Shift is held as it starts.
// Every change stays inside the record and above a few samples.
#pragma once

#include <QObject>

#include <functional>

class QCustomPlot;
class QCPAxis;
class QWheelEvent;
class QMouseEvent;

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

private:
    void wheel(QWheelEvent* event);
    void pressed(QMouseEvent* event);
    void setTime(double lower, double upper);

    QCustomPlot* plot_;
    bool bounded_ = false;
    double lower_ = 0, upper_ = 0, narrowest_ = 0;
};
