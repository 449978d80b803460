// Trends: one measurement of one channel (a row of the measurement table)
// plotted against the time each record of the history arrived, with its
// statistics over the whole history or the pinned records only. Measured off
// the GUI thread as records arrive (the latest-job rule); each record is
// measured once and its figures kept while it stays in the history.
#pragma once

#include <QWidget>

#include <map>
#include <memory>
#include <vector>

#include "analysis/measure.h"

class Acquisition;
class QComboBox;
class QCustomPlot;
class QLabel;
template <class Result>
class LatestJob;

class TrendPanel : public QWidget {
public:
    explicit TrendPanel(QWidget* parent = nullptr);
    ~TrendPanel() override;

    void follow(Acquisition& acquisition);

    QComboBox* quantityBox = nullptr;  // a row of the measurement table
    QComboBox* channelBox = nullptr;   // CH1 .. CH4
    QComboBox* overBox = nullptr;      // "All records", "Pinned records"
    QCustomPlot* plot = nullptr;
    QLabel* statsLabel = nullptr;  // "mean 1.000 kHz, min ..., max ..., σ ..., 120 records"

    // The points drawn: seconds since the first record of the history, and the figure.
    struct Point {
        long sequence = 0;
        double t = 0, value = 0;
    };
    const std::vector<Point>& points() const { return points_; }
    // Whether figures of records that arrived are still being worked out.
    bool busy() const;

private:
    // Each record's figures per slot, by the channel's name.
    using Figures = std::map<std::string, analysis::Measurements>;
    using Measured = std::map<long, Figures>;
    void measureNew();
    void redraw();
    Acquisition* acquisition_ = nullptr;
    Measured measured_;
    std::vector<Point> points_;
    std::unique_ptr<LatestJob<std::shared_ptr<const Measured>>> job_;
};
