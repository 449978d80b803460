// The window's "Record to folder...": while it is on, every record a capture
// completes (single or continuous) is handed to a recording::Recorder on the
// capture worker's thread, right after the capture and before the window gets
// the record, so capture waits for the disk only when the writer's queue is
// full. The window shows the folder, the count saved and the bytes written in
// a row under the controls; Stop or a limit ends recording with a summary
// line; a write failure ends it with a message naming the file and stops
// continuous capture, while the record on show stays in memory and savable.
#pragma once

#include <QDialog>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/recorder.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The choices of a recording: folder, format (HDF5 by default, or CSV) and the
// optional limits (records, MB). 0 in a limit box means no limit.
class RecordSetupDialog : public QDialog {
    Q_OBJECT
public:
    explicit RecordSetupDialog(QWidget* parent = nullptr);

    QLineEdit* folderEdit = nullptr;
    QComboBox* formatBox = nullptr;
    QSpinBox* recordsBox = nullptr;
    QSpinBox* megabytesBox = nullptr;

    // What the boxes say; nothing while the folder is empty.
    std::optional<recording::Options> options() const;
    // Shows the dialog; nothing when cancelled.
    static std::optional<recording::Options> ask(QWidget* parent);
};

// Where the worker thread hands records over, shared by the worker and the
// window. A recording is attached while it is on; a record handed over while
// none is attached is not recorded.
class RecordingSink {
public:
    // Worker thread: queues the record when a recording is attached; may wait
    // while the writer's queue is full (calling onWait first).
    // False when nothing was queued.
    bool submit(std::shared_ptr<const Record> record, recording::Clock::time_point captured,
                const std::function<void(std::size_t queued)>& onWait);

    void attach(std::shared_ptr<recording::Recorder> recorder);
    // Detaches the recording at once: records handed over from now on are not
    // recorded. One being handed over may still reach it: see waitHandedOver().
    std::shared_ptr<recording::Recorder> detach();
    // Waits until no record is being handed to a recording (one may wait for
    // room in a full queue), so the detached one receives nothing more.
    void waitHandedOver();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<recording::Recorder> recorder_;
    int handing_ = 0;  // submits in progress
};

class FolderRecording : public QObject {
    Q_OBJECT
public:
    explicit FolderRecording(QObject* parent = nullptr);
    // Ends a recording still on: what is queued is written first.
    ~FolderRecording() override;

    // A row of the window: what is being recorded, then the summary. Hidden
    // until the first recording.
    QWidget* panel = nullptr;
    QLabel* label = nullptr;
    QPushButton* stopBtn = nullptr;

    // Seams for tests: the setup dialog, and the save function of a format.
    std::function<std::optional<recording::Options>(QWidget* parent)> ask = RecordSetupDialog::ask;
    std::function<recording::SaveFn(const std::string& extension, const std::string& model,
                                    const std::string& resource)>
        saverFor = recording::saverFor;

    // Handed to the capture worker (any thread).
    const std::shared_ptr<RecordingSink>& sink() const { return sink_; }

    // Whether records are being recorded now.
    bool active() const { return recorder_ != nullptr; }
    // GUI thread. Starts recording into options.folder; model and resource
    // describe the instrument in HDF5 files. False (with a message) when the
    // folder cannot take the files.
    bool start(const recording::Options& options, const std::string& model, const std::string& resource);
    // GUI thread. Ends recording; the summary follows once the queue is written.
    void stop();

    // Worker thread, from the capture worker's prepare hook.
    void handOver(std::shared_ptr<const Record> record, recording::Clock::time_point captured);

    // The latest summary line (empty before the first recording ends).
    QString summary() const { return summary_; }

signals:
    void activeChanged(bool on);
    // A write failed: recording has stopped; continuous capture must stop too.
    void failed(const QString& message);
    // The summary of a recording that ended, once its queue was written.
    void ended(const QString& summary);

private:
    enum class End { Stop, Limit, Failure };
    void onEvent(long generation, const recording::Event& e);
    void finish(End why, const QString& failure = QString());
    void showProgress();
    void say(const QString& text);

    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<recording::Recorder> recorder_;
    recording::Options options_;
    // Not the latest-job rule (acquisition/latest_job.h), by design: every
    // record handed over is written, in order, by the recorder's own writer
    // thread, and a recording's end waits for its whole queue (the next
    // recording starts only once it is on disk). Nothing here may be
    // cancelled or dropped as overtaken. The generation only tells one
    // recording's events and summary from a later one's.
    std::thread finisher_;
    long generation_ = 0;  // of the current recording; events of an older one are stale
    long saved_ = 0;
    std::uint64_t bytes_ = 0;
    std::size_t behind_ = 0;  // records queued while capture waits; 0 when it does not
    QString summary_;
};
