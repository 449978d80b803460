// The measurement table: every drawn channel's figures over the visible range
// or the whole record, from the record's samples, with statistics over the
// records measured since the last reset. Long ranges are measured on Qt's
// thread pool by the latest-job rule (acquisition/latest_job.h): only the
// newest request waits behind a running one, and a result is shown only if
// nothing newer was asked for meanwhile. A running one is kept to its end
// when overtaken: its record still counts in the statistics.
#pragma once

#include <QJsonObject>

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "app/panels/math_sources.h"
#include "record/record.h"

template <class Result>
class LatestJob;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

class MeasurePanel : public QWidget {
    Q_OBJECT
public:
    explicit MeasurePanel(QWidget* parent = nullptr);
    ~MeasurePanel() override;

    QTableWidget* table = nullptr;
    QComboBox* rangeBox = nullptr;  // "Visible range" or "Whole record"
    QComboBox* sourceBox = nullptr; // "Record", then each reference and math channel
    QCheckBox* statisticsBox = nullptr;
    QPushButton* resetBtn = nullptr;
    QPushButton* copyBtn = nullptr;  // the table as tab-separated text (Ctrl+C on the table too)
    QLabel* status = nullptr;

    // A new record (null: none): measured now if the table is shown, else when
    // it is shown next, and counted once in the statistics. Records never
    // change once made, so a measurement may read it on another thread.
    void setRecord(std::shared_ptr<const Record> record);
    // What else can be measured (references, math channels); the choice stays
    // while its label is offered, and a changed source is measured again.
    void setSources(AnalysisSources sources);
    // The plot's visible time range changed.
    void setVisibleRange(double t0, double t1);
    // On: shows the table and measures; off: hides it, lets the record go and does no work.
    void setActive(bool on);
    bool active() const { return active_; }
    // True while a measurement runs or waits.
    bool busy() const;

    // Requests of at least this many samples in all run off the GUI thread.
    std::size_t backgroundFrom = std::size_t(1) << 20;

    // The figures shown, per channel in slot order, then the logic channels
    // in theirs (tests and tools).
    struct Column {
        std::string name, unit;
        analysis::Measurements m;
    };
    const std::vector<Column>& columns() const { return shown_; }
    const analysis::MeasurementStatistics* statistics(const std::string& channel) const;
    // The table as shown, tab-separated: a header row, then one row per
    // measurement (its name, then each column's cell); line feeds end rows.
    QString tsv() const;
    // Puts tsv() on the clipboard.
    void copy() const;
    // Starts the statistics anew (Reset; the window, when the records come from another source).
    void resetStatistics();

    // What a session keeps of it, and putting that back (unknown or missing keys leave a setting as it is).
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);

signals:
    // The table shows a new result.
    void updated();

private:
    struct Request {
        std::shared_ptr<const Record> record;
        std::shared_ptr<const ValueChannel> values;  // measured instead of the record when set
        std::vector<analysis::SampleRange> ranges;       // per analog slot
        std::vector<analysis::SampleRange> logicRanges;  // per logic channel
        unsigned long long arrival = 0;  // the record's arrival it counts for in the statistics (0: none)
        unsigned long long epoch = 0;    // statistics epoch it was asked in
        bool whole = false;
    };
    struct Result {
        std::vector<Column> columns;
        std::size_t samples = 0;  // in the first channel's range
        unsigned long long arrival = 0, epoch = 0;
        bool whole = false;
    };
    static Result compute(const Request& q);

    void request();
    void start(Request q);
    // A result: shown when it is the newest; counted in the statistics either way.
    void finished(Result r, bool newest);
    // The record or source on show is new: its first measurement counts.
    void arrived();
    void fill();
    bool wholeRecord() const;

    std::shared_ptr<const Record> record_;
    AnalysisSources sources_;
    const AnalysisSource* chosen() const;  // null: the record
    // Records count once each in the statistics, by their arrival: the one on
    // show is counted by the first measurement of it that comes back (unless a
    // reset came after that measurement was asked for).
    unsigned long long arrival_ = 0, askedArrival_ = 0, countedThrough_ = 0;
    bool uncounted_ = false;  // the arrival on show is not yet in the statistics
    // A source a session asked for that is not offered yet: chosen once it is,
    // unless the user picks another first.
    QString wantedSource_;
    void takeWantedSource();
    double t0_ = 0, t1_ = 0;
    bool haveView_ = false, active_ = false;
    unsigned long long epoch_ = 0;
    QTimer* coalesce_ = nullptr;
    std::unique_ptr<LatestJob<Result>> job_;
    std::vector<Column> shown_;
    std::map<std::string, analysis::MeasurementStatistics> stats_;
    // The records counted since the last reset: a record shown again (chosen
    // from the history) is not counted twice. Those freed are let go as more come.
    std::set<std::weak_ptr<const Record>, std::owner_less<std::weak_ptr<const Record>>> counted_;
};
