// What the window shows, in its status bar: the source of the record (the
// instrument and its resource, or the file's name), its sample rate and
// length, the plot's visible span and time per division (a tenth of the
// span, as on the instrument's screen), and during continuous capture the
// record count and the rate.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QLabel;
struct Record;

class RecordContext : public QWidget {
public:
    explicit RecordContext(QWidget* parent = nullptr);

    QLabel* sourceLabel = nullptr;  // "VX2204A at TCPIP0::...::SOCKET", "DS0001.CSV"
    QLabel* timingLabel = nullptr;  // "2.000 GS/s, 20 000 000 points, view 10.00 ms, 1.000 ms/div"
    QLabel* runLabel = nullptr;     // "record 12, 3.4 /s" while continuous capture runs

    // A record captured from `instrument` (model and resource) or loaded from `file`.
    void captured(const Record& record, const QString& instrument);
    void loaded(const Record& record, const QString& file);
    // A screen image or nothing drawn.
    void cleared(const QString& source);
    void setView(double t0, double t1);

    // Continuous capture: the count starts at its first record. It counts the
    // records that arrive (by their sequence in the history, the newest before
    // the run being `before`), not those shown: a record chosen from the
    // history is not counted, and records that arrive while one is viewed are.
    void runStarted(long before = 0);
    void arrived(long sequence);
    void runEnded();
    int recordsInRun() const { return count_; }

private:
    void setRecord(const Record& record);
    void setSource(const QString& text, const QString& whole);
    static constexpr int kSourceWidth = 230;
    void showTiming();
    QString base_;   // rate and length
    QString view_;
    bool running_ = false;
    int count_ = 0;
    long seen_ = 0;  // the newest sequence counted
    QElapsedTimer clock_;
};
