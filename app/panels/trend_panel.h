// Trends: one measurement of one channel (a row of the measurement table)
// plotted against the time each record of the history arrived, with its
// statistics over the whole history or the pinned records only. The channels
// offered are those of the record on show (analog, then logic) and the
// window's math channels, each math expression computed on every record.
// Measured off the GUI thread as records arrive (the latest-job rule); each
// record is measured once and its figures kept while it stays in the history.
#pragma once

#include <QJsonObject>

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/math_expr.h"
#include "analysis/measure.h"
#include "record/record.h"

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
    // The channels of the record on show are offered (the window hands it over).
    void offerChannels(const Record& record);
    // The window's math channels, by name ("M1"): each is computed and
    // measured on every record of the history.
    using MathChannels = std::vector<std::pair<std::string, math::Expression>>;
    void setMath(MathChannels channels);

    QComboBox* quantityBox = nullptr;  // a row of the measurement table
    QComboBox* channelBox = nullptr;   // the record's channels, then the math channels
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

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

private:
    struct Figure {
        analysis::Measurements m;
        std::string unit;
    };
    // Each record's figures by the channel's name.
    using Figures = std::map<std::string, Figure>;
    using Measured = std::map<long, Figures>;
    struct Result {
        Measured channels, math;
        std::string mathKey;  // the expressions the math figures are of
    };
    void measureNew();
    void redraw();
    Acquisition* acquisition_ = nullptr;
    Measured channels_;  // the record's own channels
    Measured math_;      // the math channels of mathKey_
    MathChannels mathChannels_;
    std::string mathKey_;
    std::vector<std::string> offered_;
    std::vector<Point> points_;
    std::unique_ptr<LatestJob<std::shared_ptr<const Result>>> job_;
};
