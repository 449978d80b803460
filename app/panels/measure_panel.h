// The measurement table: every drawn channel's figures over the visible range
// or the whole record, from the record's samples, with statistics over the
// records measured since the last reset. Long ranges are measured on Qt's
// thread pool; only the newest request waits behind a running one, and a
// result is shown only if nothing newer was asked for meanwhile.
#pragma once

#include <QFutureWatcher>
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

class Acquisition;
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

    // Follows the engine's record: a capture or load is measured, a screen
    // image clears the table ("No record").
    void follow(Acquisition& acquisition);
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

    // The figures shown, per channel in slot order (tests and tools).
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

signals:
    // The table shows a new result.
    void updated();

private:
    struct Request {
        std::shared_ptr<const Record> record;
        std::shared_ptr<const ValueChannel> values;  // measured instead of the record when set
        std::vector<analysis::SampleRange> ranges;
        bool newRecord = false;    // counts in the statistics
        unsigned long long generation = 0;
        unsigned long long epoch = 0;  // statistics epoch it was asked in
        bool whole = false;
    };
    struct Result {
        std::vector<Column> columns;
        std::size_t samples = 0;  // in the first channel's range
        bool newRecord = false;
        unsigned long long generation = 0, epoch = 0;
        bool whole = false;
    };
    static Result compute(const Request& q);

    void request();
    void start(Request q);
    void finished(Result r);
    void fill();
    bool wholeRecord() const;

    std::shared_ptr<const Record> record_;
    AnalysisSources sources_;
    const AnalysisSource* chosen() const;  // null: the record
    bool uncounted_ = false;       // the source's record is not yet in the statistics
    double t0_ = 0, t1_ = 0;
    bool haveView_ = false, active_ = false;
    // A job was started and its result is not handled yet. The watcher is given
    // a new job only after that, so no result (nor its statistics) is dropped.
    bool running_ = false;
    unsigned long long generation_ = 0, epoch_ = 0;
    QTimer* coalesce_ = nullptr;
    QFutureWatcher<Result>* watcher_ = nullptr;
    std::unique_ptr<Request> waiting_;
    std::vector<Column> shown_;
    std::map<std::string, analysis::MeasurementStatistics> stats_;
    // The records counted since the last reset: a record shown again (chosen
    // from the history) is not counted twice. Those freed are let go as more come.
    std::set<std::weak_ptr<const Record>, std::owner_less<std::weak_ptr<const Record>>> counted_;
};
