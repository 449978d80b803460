// The window's worker thread: it owns the driver and its session and runs the
// instrument work (raw captures, screen captures) and the file loads and saves,
// one job at a time, so the window never waits on the instrument or a big file.
// Jobs are started from the GUI thread and end with exactly one of finished,
// failed or stopped; progress is announced by progressChanged, coalesced so a
// fast transfer never floods the event loop. The worker object itself lives on
// the GUI thread and emits every signal there.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/job.h"

class Dso;
struct Record;
namespace analysis {
struct Summary;
namespace search {
struct Result;
}  // namespace search
}  // namespace analysis

// Where a job stands: the ticked channel being captured and the latest detail.
struct JobProgress {
    int channel = 0, index = 0, count = 0;  // "CH2, 2 of 3"; count 0 outside raw captures
    job::Progress detail;
};

// What a finished job hands over. A raw capture and a load give a record (a
// capture in which no channel delivered data gives one without channels); a
// screen capture gives the image and an empty record.
struct OpenedSession;

struct JobResult {
    std::shared_ptr<const Record> record;
    std::optional<QImage> image;
    int count = 0;  // a load: what readRawDataFile returned
    // A raw capture: when its last block arrived (UTC), the time a recorded file carries.
    std::optional<std::chrono::system_clock::time_point> captured;
    // A raw capture: the ticked channels that never became ready (left out).
    std::vector<int> notReady;
    // Added by `prepare`: the record's summary for drawing.
    std::shared_ptr<const analysis::Summary> summary;
    // Added by `prepare` while a hunt is on (Acquisition::Hunt): the hits of a
    // raw capture, or why it could not be searched.
    std::shared_ptr<const analysis::search::Result> hits;
    std::string searchFailure;
    // A session opened, with its records.
    std::shared_ptr<const OpenedSession> session;
};

class CaptureWorker : public QObject {
    Q_OBJECT
public:
    // Takes the driver; the worker thread starts at once.
    explicit CaptureWorker(std::unique_ptr<Dso> dso);
    // Stops a running job (abandoning it), ends the thread, then releases the driver.
    ~CaptureWorker() override;

    // The driver. On the GUI thread only while no job runs (start-up, tests):
    // a job's signal is the hand-over point.
    Dso& driver() { return *dso_; }

    // GUI thread. Each returns false (and does nothing) while a job runs.
    bool startRaw(const std::array<bool, 4>& ticked);
    bool startScreen();
    // A job of the caller's own (a file load or save) run on the worker thread
    // under the same progress and stop control; it returns the hand-over.
    bool startJob(std::function<JobResult()> body);
    bool busy() const { return busy_; }

    // Any thread: the running job ends at its next stop point.
    void requestStop(bool abandon = false) { control_.requestStop(abandon); }
    bool stopRequested() const { return control_.stopRequested(); }
    JobProgress progress() const;

    // GUI thread, no job running: closes the session on the worker thread.
    void closeSession();
    // Lets go of a record (or its summary) on the worker thread, so freeing a
    // big one never stalls the window.
    void release(std::shared_ptr<const void> held);
    // Work that belongs to every record with channels before it is handed over
    // (summaries for drawing, recording to a folder): runs on the worker thread
    // after a raw capture or a load, may add to the result, may wait (capture
    // waits for a recording's writer when its queue is full) and may throw job::Stopped.
    std::function<void(JobResult&)> prepare;
    // Opens the resource again (as Reconnect does) when a capture finds that the
    // instrument closed the connection while it was idle; null: never. Set on
    // the GUI thread while no job runs.
    std::function<std::unique_ptr<visa::Session>()> reopen;

private:
    void reopenIfGone();

public:
signals:
    void progressChanged();
    void finished(const JobResult& result);
    // The error's text; offline when the driver has lost its session or the peer closed it.
    void failed(const QString& text, bool offline);
    void stopped();

private:
    bool start(std::function<JobResult()> body);
    void run(const std::function<JobResult()>& body);
    void onProgress(const job::Progress& p);

    QThread thread_;
    QObject* context_ = nullptr;  // lives on the worker thread; jobs are queued to it
    std::unique_ptr<Dso> dso_;
    job::Control control_;
    bool busy_ = false;  // GUI thread

    mutable std::mutex progressMutex_;
    JobProgress progress_;
    std::atomic<bool> progressPosted_{false};
};
