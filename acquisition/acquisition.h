// The acquisition engine below the window: it owns the worker thread with the
// driver and its session, the current record with its drawing summary, the
// last screen image, the running job and continuous capture. It has one state,
// announced by stateChanged; every view learns of a new record from
// recordChanged; every error meant for the user comes as failed(message), and
// every outcome worth a status line as outcome(text). Qt Core only: no widgets.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/history.h"
#include "analysis/search.h"
#include "driver/dso.h"
#include "files/formats.h"
#include "files/session.h"
#include "record/value_channel.h"

class CaptureWorker;
struct JobResult;
class QTimer;

namespace analysis {
struct Summary;
}  // namespace analysis

namespace visa {
class Session;
}  // namespace visa

// A session as read, with the drawing summaries of its records (built off
// the GUI thread, beside the reading).
struct OpenedSession {
    std::string path;
    files::Session session;
    std::shared_ptr<const analysis::Summary> shownSummary;
    std::vector<std::shared_ptr<const analysis::Summary>> pinnedSummaries, referenceSummaries;
};

// What a capture fetches: the ticked channels' raw records, or the screen.
struct CaptureKind {
    bool raw = true;
    std::array<bool, 4> ticked{};
};

class Acquisition : public QObject {
    Q_OBJECT
public:
    enum class State {
        Offline,         // no instrument: files only
        Idle,            // connected, nothing running
        Capturing,       // a capture runs, or continuous capture is on
        Stopping,        // a stop was asked of the running capture or job
        Loading,
        Saving,
        ConnectionLost,  // the session broke off; reconnect() opens it again
    };
    Q_ENUM(State)

    // How the record was replaced: a capture with data, a screen capture, a
    // load the reader accepted, or a record left without a drawable waveform
    // (a load refused or broken off, a file not found, a capture in which no
    // channel delivered data).
    enum class Change { Captured, Screen, Loaded, Undrawable };
    Q_ENUM(Change)

    // Opens `session` (null: none) on the driver; `resource` names it for
    // reconnecting and messages. A session whose identification fails is
    // closed and the engine starts offline.
    Acquisition(std::string resource, std::unique_ptr<visa::Session> session, const HostFacts& host,
                QObject* parent = nullptr);
    // On a driver already built by identify() (the selection window does that
    // off the GUI thread); `failure` says why it is offline, or is empty.
    Acquisition(std::string resource, std::unique_ptr<Dso> driver, QString failure = QString(),
                QObject* parent = nullptr);
    // The driver on `session`, identified; an offline one without a session.
    // A session that opens but fails its identification is closed, the error
    // printed and put in *failure, and the driver is offline. Any thread.
    static std::unique_ptr<Dso> identify(std::unique_ptr<visa::Session> session, const HostFacts& host,
                                         std::string* failure = nullptr);
    // Stops a running job (abandoning it) and ends the worker thread.
    ~Acquisition() override;

    State state() const { return state_; }
    // What the plot shows and Save writes: replaced whole by each capture or
    // load that completes, never filled in place. Never null.
    std::shared_ptr<const Record> record() const { return record_; }
    // The drawing summary of record(); null when it came without one.
    std::shared_ptr<const analysis::Summary> summary() const { return summary_; }
    // The last screen image captured; none before the first.
    const std::optional<QImage>& im() const { return im_; }
    // Replaces the record as a load would, without a file (tests, tools): a
    // record with channels is announced as Loaded, one without as Undrawable.
    // `summary`, when given, is its drawing summary, as a load's job makes it.
    void setRecord(std::shared_ptr<const Record> record,
                   std::shared_ptr<const analysis::Summary> summary = nullptr);
    // Sets the screen image as a screen capture would, without the instrument (tests, tools).
    void setImage(std::optional<QImage> image) { im_ = std::move(image); }
    const std::string& resource() const { return resource_; }
    // Why the engine started offline on a named resource (opening or
    // identification failed, or the model is not supported); empty otherwise.
    const QString& startFailure() const { return startFailure_; }
    bool connected() const { return connected_; }
    bool busy() const;
    bool capturing() const;  // a capture job runs
    bool stopRequested() const;

    // The driver, owned by the worker. On the GUI thread only while no job runs.
    Dso& driver();
    CaptureWorker& worker() { return *worker_; }

    // Continuous capture: captured_flag is 1 while it is on; the timer starts
    // the next capture (10 ms after one completes).
    int captured_flag = 0;
    QTimer* timer = nullptr;

    // Starts a capture now (false when one cannot start: busy, offline, quitting).
    bool capture(const CaptureKind& kind);
    // The timer's capture: the kind of the last capture asked for.
    void timerCapture();
    // Continuous capture on (the timer runs) or off; a capture already running
    // completes as a single one.
    void startContinuous(const CaptureKind& kind);
    void leaveContinuous();
    // Stops the running capture, or cancels the running load or save.
    void stop();
    // Stops everything before the program ends; emits quitReady once nothing runs.
    void quit();

    // File jobs after their dialogs (names as given). Each returns whether it started.
    bool load(const QString& fileName);
    // The record in a format of files/formats.h whatever the name ends in; the
    // math channels computed from it go beside its channels where the format keeps them.
    bool save(const QString& fileName, const files::Format& format,
              std::vector<std::shared_ptr<const ValueChannel>> math = {});
    bool savePng(const QImage& image, const QString& fileName);

    // After a lost connection: opens the same resource again, with the settings
    // of its kind, on the worker thread; reconnected() follows on success,
    // failed(message) on failure.
    bool reconnect();
    // Opens a resource for reconnect(): the application's resource manager by
    // default; tests give their own.
    std::function<std::unique_ptr<visa::Session>(const std::string& resource)> openResource;

    // Worker thread, after a raw capture with channels and before the record
    // is handed over: record to folder takes it here (may wait for the writer).
    std::function<void(std::shared_ptr<const Record>, std::chrono::system_clock::time_point)> onCaptured;

    // The hunt for a rare event: each raw capture is searched for `condition`
    // on `channel` on the worker thread, before it is handed over. With `stop`
    // ("Stop when found") continuous capture ends at the first record that
    // holds a hit, with that record on show (found() says so); with
    // `keepOnlyHits` record to folder is handed only the records with hits.
    struct Hunt {
        std::string channel = "CH1";
        analysis::search::Condition condition;
        bool stop = true;
        bool keepOnlyHits = false;
    };
    // Any thread; takes effect from the next capture. Empty: no hunt.
    void setHunt(std::optional<Hunt> hunt);
    std::optional<Hunt> hunt() const;

    static QString stateText(State state);
    // The instrument of a history entry's source text, "VX2204A at TCPIP0::...".
    static hdf5file::Source instrumentSource(const std::string& source);

    // The history of the records that arrived (captures with channels and
    // loads the reader accepted), oldest first. Choosing an entry shows it as
    // its arrival did: recordChanged hands it to every view. While one is
    // viewed, continuous capture goes on and fills the history without
    // replacing it; live() shows the newest again and follows new ones. A
    // load, or a hunt's find, goes back to live.
    const History& history() const { return history_; }
    bool choose(long sequence);
    // The entry older (-1) or newer (+1) than the one on show; false at either end.
    bool step(int direction);
    void live();
    // The entry on show when one was chosen; none while live.
    std::optional<long> viewing() const { return viewing_; }
    // The history's entry of the record on show: the one viewed, else the
    // newest when it is that record (one just arrived, one a session put on
    // show); null when the record on show is in no entry.
    const HistoryEntry* shownEntry() const;
    void setPinned(long sequence, bool pinned);
    void setLabel(long sequence, const QString& label);
    void setHistoryBudget(std::uint64_t bytes);
    // Writes the pinned entries into `folder` in `format` as Record to folder
    // names its files (sequence and arrival time), each with the attributes
    // captured, sequence and label where the format keeps attributes, and
    // index.csv listing file, sequence, time, source and label. All or
    // nothing: a failure or a cancel leaves the folder as it was. A file job;
    // false when it cannot start or nothing is pinned.
    bool exportPinned(const QString& folder, const files::Format& format);

    // Sessions (files/session.h): a file job each, false when it cannot start.
    // A save holds the record on show, the pinned entries with their labels,
    // `references` and the window's `state` (JSON text).
    bool saveSession(const QString& fileName, std::string state, std::vector<files::SessionReference> references);
    // Reads a session; once read, restore() puts its records in and
    // sessionOpened hands it to the window for the rest.
    bool openSession(const QString& fileName);
    // The pinned records go into the history, pinned and labelled, with their
    // arrival times and sources; the record on show is shown: viewed as the
    // pinned entry it was (the window goes live if it was live), or else as
    // the newest entry, live.
    void restore(const OpenedSession& opened);

signals:
    void stateChanged(Acquisition::State state);
    // The record was replaced; `change` says how (a screen capture's image is
    // im(), its record empty). Emitted on the GUI thread.
    void recordChanged(std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary,
                       Acquisition::Change change);
    // A job ended, whatever its outcome (the window updates its controls).
    void jobEnded();
    // An error meant for the user, in one line.
    void failed(const QString& message);
    // An outcome worth a status line: "Saved DS0001.h5 (52 kB)", "Capture stopped".
    void outcome(const QString& text);
    void progressChanged();
    void reconnected();
    void quitReady();
    // A session was opened: its records are in (restore()); the window puts
    // back its references and settings.
    void sessionOpened(std::shared_ptr<const OpenedSession> opened);
    // Entries were added, dropped, pinned or labelled.
    void historyChanged();
    // An entry was chosen, or the window went back to live.
    void viewingChanged();
    // Continuous capture stopped on a record with hits of the hunt: `records`
    // searched since continuous capture started, `seconds` since then. The
    // record is the one recordChanged just announced.
    void found(std::shared_ptr<const Record> record, std::shared_ptr<const analysis::search::Result> hits,
               long records, double seconds);

private:
    enum class Job { None, Raw, Screen, Load, Save, Export, Reconnect, OpenSession };
    void start();  // the constructors' common part, once the worker exists
    enum class Origin { Manual, Timer };

    bool startCapture(Origin origin);
    bool startFileJob(Job kind, std::function<JobResult()> body);
    void finished(const JobResult& result);
    void jobFailed(const QString& text, bool offline);
    void jobStopped();
    void captureEnded(bool ok);
    void endJob();
    void replaceRecord(std::shared_ptr<const Record> next, std::shared_ptr<const analysis::Summary> nextSummary,
                       Change change);
    // A record that arrived: kept in the history, and shown unless one is viewed.
    void arrived(std::shared_ptr<const Record> next, std::shared_ptr<const analysis::Summary> nextSummary,
                 Change change, std::chrono::system_clock::time_point when);
    // Shows a record without leaving the viewing of the history.
    void show(std::shared_ptr<const Record> next, std::shared_ptr<const analysis::Summary> nextSummary,
              Change change);
    void showEntry(const HistoryEntry& entry);
    // A history entry from a session's record (its sequence set by the history).
    static HistoryEntry entryOf(const files::SessionRecord& r, std::shared_ptr<const analysis::Summary> summary);
    files::SessionRecord sessionRecordOf(const HistoryEntry& e) const;
    void nameInstrument();
    void release(std::vector<HistoryEntry> dropped);
    void setState(State next);
    State restingState() const;
    void loseConnection();

    std::string resource_;
    std::unique_ptr<CaptureWorker> worker_;
    std::shared_ptr<const Record> record_;
    std::shared_ptr<const analysis::Summary> summary_;
    std::optional<QImage> im_;
    History history_;
    std::optional<long> viewing_;
    QString instrumentName_;  // the source of captures: "VX2204A at TCPIP0::..."
    State state_ = State::Offline;
    Job job_ = Job::None;
    Origin origin_ = Origin::Manual;
    CaptureKind kind_;
    bool timerWasActive_ = false;
    bool connected_ = false;
    bool lost_ = false;
    bool quitting_ = false;
    QString saving_;  // the file a save job writes, for its outcome
    QString startFailure_;
    // Read on the worker thread (std::atomic_load), replaced whole.
    std::shared_ptr<const Hunt> hunt_;
    long huntRecords_ = 0;  // searched since continuous capture started
    std::chrono::steady_clock::time_point huntStart_;
    void huntFinished(const JobResult& result);
    void sessionRead(const JobResult& result);
};
