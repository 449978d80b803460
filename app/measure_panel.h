// The measurement table: every drawn channel's figures over the visible range
// or the whole record, from the record's samples, with statistics over the
// records measured since the last reset. Long ranges are measured off the GUI
// thread; a request that arrives meanwhile replaces any waiting one.
#pragma once

#include <QFutureWatcher>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/measure.h"
#include "driver/record.h"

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
    QCheckBox* statisticsBox = nullptr;
    QPushButton* resetBtn = nullptr;
    QLabel* status = nullptr;

    // A new record (capture or load): measured, and counted in the statistics.
    void setRecord(std::shared_ptr<const Record> record);
    // The plot's visible time range changed.
    void setVisibleRange(double t0, double t1);
    // On: measures and keeps measuring; off: does no work at all.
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

signals:
    // The table shows a new result.
    void updated();

private:
    struct Request {
        std::shared_ptr<const Record> record;
        std::vector<analysis::SampleRange> ranges;
        bool newRecord = false;
    };
    struct Result {
        std::vector<Column> columns;
        std::size_t samples = 0;  // in the first channel's range
        bool newRecord = false;
    };
    static Result compute(const Request& q);

    void request(bool newRecord);
    void start(Request q);
    void finished(Result r);
    void fill();
    void resetStatistics();
    bool wholeRecord() const;

    std::shared_ptr<const Record> record_;
    double t0_ = 0, t1_ = 0;
    bool haveView_ = false, active_ = false, countNext_ = false;
    QTimer* coalesce_ = nullptr;
    QFutureWatcher<Result>* watcher_ = nullptr;
    std::unique_ptr<Request> waiting_;
    std::vector<Column> shown_;
    std::map<std::string, analysis::MeasurementStatistics> stats_;
};
