/*
 * Runs one job at a time on a worker, be it a capture, a file job or a reconnect, and turns its
 * outcome into a new record, a state and signals. A start method hands the work over and notes its
 * kind in job_; the worker's finished, failed or stopped signal then comes back to a handler that
 * switches on job_. Captured and loaded data go through arrived() into the history and from there
 * to show(), which swaps the current record and announces it. Continuous capture is the flag
 * captured_flag plus a timer that rests while a capture runs and is restarted by captureEnded().
 * endJob() clears job_, settles the state and also completes a quit that was waiting for the job.
 */
#include "acquisition/acquisition.h"

#include <QFileInfo>
#include <QTimer>

#include <exception>
#include <utility>

#include "acquisition/capture_worker.h"
#include "analysis/summary.h"
#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/job.h"
#include "driver/record_files.h"
#include "driver/recorder.h"
#include "files/wavefile_io.h"
#include "driver/visa/session.h"

namespace {

// The hunt's search of a captured record (worker thread): its hits, or why it
// could not be searched (a channel not in the record counts as no hit).
void searchCapture(const Acquisition::Hunt& hunt, JobResult& result) {
    // result.record must be set: it is dereferenced without a check.
    const Record& r = *result.record;
    for (std::size_t s = 0; s < r.channelCount(); ++s) {
        if (r.ch_list[s] != hunt.channel) continue;
        try {
            result.hits = std::make_shared<const analysis::search::Result>(
                analysis::search::find(r, static_cast<int>(s), hunt.condition));
        } catch (const std::exception& e) {
            // hits stays null here, which sets a failed search apart from a search without hits.
            result.searchFailure = hunt.channel + ": " + e.what();
        }
        return;
    }
    // An empty but non-null result means "searched, nothing found". huntFinished() counts such a
    // record, whereas a null one without a failure text is taken as not searched.
    result.hits = std::make_shared<const analysis::search::Result>();
}

// "52 kB", "1.3 MB": the size of a saved file for its status line.
QString sizeText(qint64 bytes) {
    // The unit is chosen from the exact byte count, before rounding: 51,700 bytes give (51,700 +
    // 500) / 1000 = 52 kB, and 999,600 bytes still take this branch's successor and read 1000 kB,
    // not 1.0 MB.
    if (bytes < 1000) return QString("%1 B").arg(bytes);
    if (bytes < 1000 * 1000) return QString("%1 kB").arg((bytes + 500) / 1000);
    if (bytes < 1000LL * 1000 * 1000) return QString("%1 MB").arg(bytes / 1e6, 0, 'f', 1);
    return QString("%1 GB").arg(bytes / 1e9, 0, 'f', 2);
}

// Runs a save; a cancel is announced once on the console and passed on.
// count is 1 when a file was written, 0 when there was nothing to save (the
// console has said why).
template <class F>
JobResult announcingCancel(F&& save) {
    JobResult result;
    try {
        result.count = save() ? 1 : 0;
    } catch (const job::Stopped&) {
        console::line("Save cancelled!");
        throw;
    }
    return result;
}

}  // namespace

// A session that opens but fails its identification is closed and the
// engine works offline instead of ending the program.
std::unique_ptr<Dso> Acquisition::identify(std::unique_ptr<visa::Session> session, const HostFacts& host,
                                           std::string* failure) {
    // Starts as an offline driver, so a null session needs no further work and the caller gets a
    // usable object in either case.
    auto dso = std::make_unique<Dso>(nullptr, host);
    if (!session) return dso;
    try {
        dso->connect(std::move(session));
    } catch (const std::exception& e) {
        console::line(e.what());
        if (failure) *failure = e.what();
        // connect() may throw after it has taken the session. An error while closing is only
        // printed, so that *failure keeps the first cause.
        if (dso->hasSession()) {
            try {
                dso->closeIO();
            } catch (const std::exception& closeError) {
                console::line(closeError.what());
            }
        }
        // A fresh driver replaces the one that failed, so nothing read during the broken
        // identification is carried over.
        dso = std::make_unique<Dso>(nullptr, host);
    }
    return dso;
}

Acquisition::Acquisition(std::string resource, std::unique_ptr<visa::Session> session, const HostFacts& host,
                         QObject* parent)
    : QObject(parent), resource_(std::move(resource)) {
    // Has to be in startFailure_ before start() runs: start() puts in its own, more general text
    // only when that is empty.
    std::string failure;
    worker_ = std::make_unique<CaptureWorker>(identify(std::move(session), host, &failure));
    startFailure_ = QString::fromStdString(failure);
    start();
}

Acquisition::Acquisition(std::string resource, std::unique_ptr<Dso> driver, QString failure, QObject* parent)
    : QObject(parent), resource_(std::move(resource)), startFailure_(std::move(failure)) {
    worker_ = std::make_unique<CaptureWorker>(std::move(driver));
    start();
}

void Acquisition::start() {
    connected_ = worker_->driver().connection_status == 1;
    // Without a resource name, being offline is intended and leaves startFailure_ empty. With one,
    // a driver that holds a session was opened but not recognised, and a driver without one was
    // never opened.
    if (!resource_.empty() && !connected_ && startFailure_.isEmpty()) {
        const Dso& dso = worker_->driver();
        startFailure_ = dso.hasSession()
                            ? QString("%1 is not a supported model: capturing is off")
                                  .arg(QString::fromStdString(dso.model))
                            : QString("%1 could not be opened").arg(QString::fromStdString(resource_));
    }
    // Assigned directly, not through setState(), so construction emits no stateChanged; connected_
    // must be known by now.
    state_ = restingState();
    // An empty record instead of null keeps the promise that record() is never null.
    record_ = std::make_shared<const Record>();
    nameInstrument();

    // Each record with channels comes with its drawing summary, built beside
    // the capture or load; a capture is also handed to record to folder.
    worker_->prepare = [this](JobResult& result) {
        result.summary = std::make_shared<const analysis::Summary>(analysis::summarizeForDrawing(*result.record));
        // One snapshot of the hunt serves the whole record, even if setHunt() replaces it
        // meanwhile. Loads carry no capture time and are not searched.
        const std::shared_ptr<const Hunt> hunt = result.captured ? std::atomic_load(&hunt_) : nullptr;
        if (hunt) searchCapture(*hunt, result);
        // Without a hunt, or with keepOnlyHits off, the record is passed on whatever the search
        // gave. With keepOnlyHits on it needs at least one hit, so a failed search, which leaves
        // hits null, holds it back too.
        const bool keep = !hunt || !hunt->keepOnlyHits || (result.hits && !result.hits->hits.empty());
        if (result.captured && onCaptured && keep) onCaptured(result.record, *result.captured);
    };

    timer = new QTimer(this);
    // Repeating, because a tick that finds a file job running is refused by startCapture() and has
    // to be tried again; a single shot would end continuous capture there.
    timer->setSingleShot(false);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, [this] { timerCapture(); });

    connect(worker_.get(), &CaptureWorker::progressChanged, this, [this] {
        // Progress that arrives once the job is over is not passed on.
        if (worker_->busy()) emit progressChanged();
    });
    connect(worker_.get(), &CaptureWorker::finished, this, [this](const JobResult& r) { finished(r); });
    connect(worker_.get(), &CaptureWorker::failed, this,
            [this](const QString& text, bool offline) { jobFailed(text, offline); });
    connect(worker_.get(), &CaptureWorker::stopped, this, [this] { jobStopped(); });
}

// The worker goes first: it stops a running job and ends its thread.
Acquisition::~Acquisition() { worker_.reset(); }

Dso& Acquisition::driver() { return worker_->driver(); }
bool Acquisition::busy() const { return worker_->busy(); }
// Narrower than State::Capturing, which also covers a reconnect and the pauses between continuous
// captures.
bool Acquisition::capturing() const { return worker_->busy() && (job_ == Job::Raw || job_ == Job::Screen); }
bool Acquisition::stopRequested() const { return worker_->busy() && worker_->stopRequested(); }

QString Acquisition::stateText(State state) {
    switch (state) {
        case State::Offline: return "Offline";
        case State::Idle: return "Ready";
        case State::Capturing: return "Capturing";
        case State::Stopping: return "Stopping";
        case State::Loading: return "Loading";
        case State::Saving: return "Saving";
        case State::ConnectionLost: return "Connection lost";
    }
    return QString();
}

Acquisition::State Acquisition::restingState() const {
    // Between two continuous captures nothing runs, yet the state stays Capturing, so views do not
    // flip to Ready and back.
    if (connected_) return captured_flag == 1 ? State::Capturing : State::Idle;
    return lost_ ? State::ConnectionLost : State::Offline;
}

void Acquisition::setState(State next) {
    // Keeps stateChanged to real changes. state_ is set before the signal, so a slot that calls
    // state() reads the new value.
    if (next == state_) return;
    state_ = next;
    emit stateChanged(state_);
}

// ---- capture -----------------------------------------------------------------

bool Acquisition::capture(const CaptureKind& kind) {
    // Kept even when the start is refused, and shared with the timer: a manual capture of another
    // kind during continuous capture also changes what the timer fetches from then on.
    kind_ = kind;
    return startCapture(Origin::Manual);
}

void Acquisition::timerCapture() { startCapture(Origin::Timer); }

void Acquisition::startContinuous(const CaptureKind& kind) {
    kind_ = kind;
    // Set before restingState() is asked below, which reads it to choose between Capturing and
    // Idle.
    captured_flag = 1;
    huntRecords_ = 0;
    huntStart_ = std::chrono::steady_clock::now();
    // 0 ms until the first expiry has rearmed it at 10 ms.
    timer->start();
    // While a job runs, its own state stands (passing state_ changes nothing); endJob() settles it
    // later.
    setState(busy() ? state_ : restingState());
}

void Acquisition::leaveContinuous() {
    // Cleared first, so that a capture still running finds it at 0 in captureEnded() and does not
    // restart the timer.
    captured_flag = 0;
    timer->stop();
    if (!busy()) setState(restingState());
}

bool Acquisition::startCapture(Origin origin) {
    // A refusal returns before the timer is touched, so continuous capture keeps ticking through a
    // file job.
    if (busy() || quitting_ || !connected_) return false;
    // The opener and the name are copied into the function, so the worker does not read this
    // object's members when it calls it.
    if (openResource && !resource_.empty())
        worker_->reopen = [opener = openResource, name = resource_] { return opener(name); };
    const bool started = kind_.raw ? worker_->startRaw(kind_.ticked) : worker_->startScreen();
    if (!started) return false;
    // Noted only once the worker has accepted, since job_ and origin_ decide how the outcome is
    // handled.
    job_ = kind_.raw ? Job::Raw : Job::Screen;
    origin_ = origin;
    // The timer waits while the capture runs; it resumes when the capture ends.
    timerWasActive_ = timer->isActive();
    timer->stop();
    setState(State::Capturing);
    return true;
}

void Acquisition::captureEnded(bool ok) {
    // Copied before endJob(), whose signals may lead a slot to start another capture and overwrite
    // origin_.
    const Origin origin = origin_;
    endJob();
    // Checked after endJob(), so a slot that turned continuous capture off is respected. For the
    // restart below: the first timer capture runs at interval 0; if it succeeds the interval
    // becomes 10 ms, and a later failure restarts at that 10 ms; if it fails, the interval stays
    // 0.
    if (captured_flag != 1) return;
    // Continuous capture goes on: 10 ms after a capture from the timer, at the
    // interval it had after a failed one, and as it was after the first Capture.
    if (origin == Origin::Timer)
        timer->start(ok ? 10 : timer->interval());
    else if (timerWasActive_)
        timer->start();
}

void Acquisition::stop() {
    // A second stop is ignored, so the request reaches the worker once and the state stays
    // Stopping until the outcome arrives.
    if (!worker_->busy() || worker_->stopRequested()) return;
    worker_->requestStop();
    setState(State::Stopping);
}

void Acquisition::quit() {
    // Without this, captureEnded() would restart the timer after the last capture.
    captured_flag = 0;
    timer->stop();
    // Blocks new captures, file jobs and reconnects from here on, and tells endJob() to close the
    // session and emit quitReady.
    quitting_ = true;
    if (busy()) {
        // The running job ends first (a block is not drained: the session closes).
        worker_->requestStop(true);
        setState(State::Stopping);
        return;
    }
    // Nothing runs, so the closing steps are taken at once rather than after a job's outcome.
    endJob();
}

// ---- files -------------------------------------------------------------------

bool Acquisition::startFileJob(Job kind, std::function<JobResult()> body) {
    // The body runs on the worker thread, so it should hold what it needs by value; whatever it
    // holds by reference must outlive the job.
    if (quitting_ || !worker_->startJob(std::move(body))) return false;
    job_ = kind;
    setState(kind == Job::Load || kind == Job::OpenSession ? State::Loading : State::Saving);
    return true;
}

bool Acquisition::load(const QString& name) {
    // Checked here as well as in startFileJob(), because a missing file empties the record below,
    // and a refused load must not do that.
    if (busy() || quitting_) return false;
    // A file was chosen: the record it replaces is emptied whatever follows.
    if (!QFileInfo::exists(name)) {
        replaceRecord(std::make_shared<const Record>(), nullptr, Change::Undrawable);
        console::line("File not found!");
        emit failed(QString("%1: file not found").arg(name));
        return false;
    }
    console::line("Reading file...");
    // Names the file being loaded too: arrived() records it as the entry's source, and the failure
    // messages quote it.
    saving_ = name;
    return startFileJob(Job::Load, [name] {
        // Read into a record of its own; the one on show is untouched until finished() swaps the
        // new one in.
        auto loaded = capture::newRecord();
        JobResult result;
        try {
            result.count = loaded->readRawDataFile(name.toStdString());
        } catch (const job::Stopped&) {
            console::line("Load cancelled!");
            throw;
        }
        result.record = std::move(loaded);
        return result;
    });
}

bool Acquisition::save(const QString& name, const files::Format& format,
                       std::vector<std::shared_ptr<const ValueChannel>> math) {
    // Comes before saving_ is overwritten, which the running job's outcome message may still need.
    if (busy()) return false;
    saving_ = name;
    // The job shares ownership of the record, so it writes this one even if another replaces it on
    // show. The source is read from the driver here, while no job is using it. format is held by
    // reference and must outlive the job.
    return startFileJob(Job::Save, [saved = record_, name, &format, source = files::sourceOf(driver()),
                                    math = std::move(math)] {
        files::WriteOptions options{source, {}, {}};
        // Plain pointers: the vector captured by the job owns the channels and keeps them alive
        // until the write is done.
        for (const auto& m : math) options.math.push_back(m.get());
        return announcingCancel([&] { return files::saveRecord(*saved, name.toStdString(), format, options); });
    });
}

bool Acquisition::savePng(const QImage& image, const QString& name) {
    if (busy()) return false;
    saving_ = name;
    // The copy of a QImage shares its pixels until one side changes them, so it is cheap and later
    // painting by the caller does not reach the saved picture.
    return startFileJob(Job::Save, [image, name] {
        JobResult result = announcingCancel([&] {
            files::writePng(image, name.toStdString());
            return true;
        });
        // Reached only after a completed write, as a cancel leaves through the exception.
        console::line(console::format("Saved image to %s.", name.toStdString().c_str()));
        return result;
    });
}

// A field of index.csv: quoted when it holds a comma, a quote or a line break.
static std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside the field is doubled: 5" probe is written as "5"" probe".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

hdf5file::Source Acquisition::instrumentSource(const std::string& source) {
    // Splits at the first " at ", whose four characters are skipped: "VX2204A at TCPIP0::X" gives
    // "VX2204A" and "TCPIP0::X". Text without it goes whole into the first field.
    const auto at = source.find(" at ");
    return at == std::string::npos ? hdf5file::Source{source, ""}
                                   : hdf5file::Source{source.substr(0, at), source.substr(at + 4)};
}

bool Acquisition::exportPinned(const QString& folder, const files::Format& format) {
    if (busy() || !format.writesRecords()) return false;
    // Copies of the entries share their records, so the history may drop, unpin or relabel them
    // while the export runs.
    std::vector<HistoryEntry> pinned;
    for (const HistoryEntry& e : history_.entries())
        if (e.pinned) pinned.push_back(e);
    if (pinned.empty()) return false;
    saving_ = folder;
    return startFileJob(Job::Export, [pinned = std::move(pinned), dir = folder.toStdString(), &format] {
        // Spans all the writes below and is published last, after the index; an exception on the
        // way leaves without publishing.
        wavefile::CommitGroup group;
        std::string index = "file,sequence,time,source,label\r\n";
        for (const HistoryEntry& e : pinned) {
            // A cancel is noticed between two records and thrown past publish(), so no part of the
            // export appears.
            job::throwIfStopped();
            const recording::Stamp stamp{e.sequence, e.arrived};
            // Needs a format with at least one extension; the first one is used.
            const std::string name = recording::baseName(stamp) + format.extensions.front();
            files::WriteOptions options;
            // For an entry from a file, the source is a file name, which must not be split into an
            // instrument and its address.
            if (e.kind == HistoryEntry::Source::Instrument) options.source = instrumentSource(e.source);
            options.extra = {{"captured", recording::isoTime(e.arrived)},
                             {"sequence", static_cast<long long>(e.sequence)},
                             {"label", e.label}};
            format.write(dir + "/" + name, *e.record, options);
            // Source and label are free text and go through csvField(); the other fields are built
            // here from the sequence and the time.
            index += name + "," + std::to_string(e.sequence) + "," + recording::isoTime(e.arrived) + "," +
                     csvField(e.source) + "," + csvField(e.label) + "\r\n";
        }
        wavefile::ReplacingFile file(dir + "/index.csv");
        file.write(index.data(), index.size());
        file.commit();
        group.publish();
        JobResult result;
        result.count = static_cast<int>(pinned.size());
        return result;
    });
}

// ---- connection --------------------------------------------------------------

bool Acquisition::reconnect() {
    if (busy() || quitting_ || connected_) return false;
    // Calling an empty std::function would throw, so the missing opener is reported here, before a
    // job starts.
    if (!openResource || resource_.empty()) {
        emit failed(QString("Cannot reconnect: no resource to open"));
        return false;
    }
    // Opening may wait for a time-out: on the worker thread, like every job.
    if (!worker_->startJob([this, opener = openResource, name = resource_] {
            Dso& dso = worker_->driver();
            if (dso.hasSession()) {
                // The old session is dead; closing it may fail and matters no more.
                try {
                    dso.closeIO();
                } catch (const std::exception&) {
                }
            }
            // An exception from opening or connecting ends the job and is reported by jobFailed().
            // Returning normally is not yet success: finished() still checks connection_status.
            dso.connect(opener(name));
            return JobResult{};
        }))
        return false;
    job_ = Job::Reconnect;
    // A reconnect has no state of its own and shows as Capturing, while capturing() stays false
    // because job_ is Reconnect.
    setState(State::Capturing);
    return true;
}

void Acquisition::loseConnection() {
    // Stop continuous capture; keep the record and its picture; offer reconnect.
    connected_ = false;
    lost_ = true;
    // Must happen before captureEnded(), which would otherwise restart the timer on a dead
    // connection. The new state is announced there too, through endJob().
    captured_flag = 0;
    timer->stop();
}

// ---- the hunt -----------------------------------------------------------------

void Acquisition::setHunt(std::optional<Hunt> hunt) {
    // Hunts are never changed in place: a worker that has loaded the old one keeps it alive until
    // it is done with it.
    std::atomic_store(&hunt_, hunt ? std::make_shared<const Hunt>(std::move(*hunt)) : std::shared_ptr<const Hunt>());
}

std::optional<Acquisition::Hunt> Acquisition::hunt() const {
    const auto h = std::atomic_load(&hunt_);
    return h ? std::optional<Hunt>(*h) : std::nullopt;
}

// A searched capture: a failure to search ends the hunt's continuous capture
// (it would never find anything), a hit ends it when the hunt stops on one.
void Acquisition::huntFinished(const JobResult& result) {
    const auto hunt = std::atomic_load(&hunt_);
    // A hunt set while the capture was already past its search leaves neither hits nor a failure;
    // such a record is not counted.
    if (!hunt || (!result.hits && result.searchFailure.empty())) return;
    // Counts records whose search failed as well, but no single captures outside continuous mode.
    if (captured_flag == 1) ++huntRecords_;
    if (!result.searchFailure.empty()) {
        const std::string text = "Cannot search " + result.searchFailure;
        console::error(text);
        emit failed(QString::fromStdString(text));
        if (captured_flag == 1 && hunt->stop) leaveContinuous();
        return;
    }
    // A hit in a single capture changes nothing here: the record is on its way to the views
    // already and there is no continuous capture to end.
    if (result.hits->hits.empty() || captured_flag != 1 || !hunt->stop) return;
    leaveContinuous();
    // The find is shown, whatever was being viewed.
    live();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - huntStart_).count();
    const std::string text = analysis::search::foundText(huntRecords_, seconds);
    console::line(text);
    emit outcome(QString::fromStdString(text));
    // Comes after live(), so the views have the record before they are told of its hits.
    emit found(result.record, result.hits, huntRecords_, seconds);
}

// ---- job outcomes --------------------------------------------------------------

void Acquisition::finished(const JobResult& result) {
    switch (job_) {
        case Job::Screen:
            // Set before the record is replaced, because slots of recordChanged fetch the picture
            // from im().
            im_ = result.image;
            replaceRecord(result.record, nullptr, Change::Screen);
            console::line("Image is ready!");
            captureEnded(true);
            return;
        case Job::Raw: {
            // A channel left out is said, not dropped unawares.
            const bool data = result.record && !result.record->ch_list.empty();
            for (int ch : result.notReady) {
                const std::string text = console::format("CH%d never became ready: the capture holds %s", ch,
                                                         data ? "the other channels only" : "no channel");
                console::error(text);
                emit failed(QString::fromStdString(text));
            }
            // Nothing delivered: the previous picture stays (as does a record viewed from the history).
            if (data)
                arrived(result.record, result.summary, Change::Captured,
                        result.captured.value_or(std::chrono::system_clock::now()));
            else if (!viewing_)
                replaceRecord(result.record, result.summary, Change::Undrawable);
            // Between arrived() and captureEnded() on purpose: the record must be the newest in
            // the history for live() to show it, and a hunt that stops must clear captured_flag
            // before the timer would be restarted.
            if (data) huntFinished(result);
            captureEnded(true);
            return;
        }
        case Job::Load: {
            // A load replaces the record, also one the reader refused (as it
            // left it); only an accepted file is drawn.
            // A file of logic channels only holds no analog channel and is drawn too.
            const bool accepted = result.record && ((result.count > 0 && !result.record->ch_list.empty()) ||
                                                    (result.count == 0 && !result.record->logic.empty()));
            // A count of 2 with channels is accepted, as is a count of 0 with logic channels; a
            // count of 0 without either, or a negative one, is refused.
            if (accepted)
                arrived(result.record, result.summary, Change::Loaded, std::chrono::system_clock::now());
            else
                replaceRecord(result.record, result.summary, Change::Undrawable);
            if (!accepted) emit failed(QString("%1 was not loaded: not a readable waveform file").arg(saving_));
            endJob();
            return;
        }
        case Job::Save: {
            // Takes the name before endJob(), whose signals may let a slot start another job that
            // changes saving_.
            const QFileInfo file(saving_);
            endJob();
            if (result.count == 0)
                emit failed(QString("Nothing was saved to %1: there is no waveform with its header to save")
                                .arg(file.fileName()));
            else
                emit outcome(QString("Saved %1 (%2)").arg(file.fileName(), sizeText(file.size())));
            return;
        }
        case Job::Export:
            endJob();
            emit outcome(QString("Exported %1 pinned record%2 to %3")
                             .arg(result.count)
                             .arg(result.count == 1 ? "" : "s")
                             .arg(saving_));
            return;
        case Job::OpenSession:
            sessionRead(result);
            return;
        case Job::Reconnect:
            // connect() can return without an exception for a model that is not supported, so the
            // status decides.
            connected_ = worker_->driver().connection_status == 1;
            lost_ = !connected_;
            nameInstrument();
            // After connected_ and lost_ are set, since the resting state is built from them, and
            // before the signals, so a slot of reconnected() can start a capture at once.
            endJob();
            if (connected_) {
                emit outcome(QString("Reconnected to %1").arg(QString::fromStdString(resource_)));
                emit reconnected();
            } else {
                emit failed(QString("Reconnect to %1 failed: instrument not supported")
                                .arg(QString::fromStdString(resource_)));
            }
            return;
        case Job::None:
            endJob();
            return;
    }
}

void Acquisition::jobFailed(const QString& text, bool offline) {
    // Reported as the toolkit reports an error that ends a handler.
    console::error(text.toStdString());
    switch (job_) {
        case Job::Raw:
        case Job::Screen:
            // The state is settled before the message, so it can name what to do next.
            if (offline) {
                // Before captureEnded(), so that the state settles on ConnectionLost and the timer
                // stays off.
                loseConnection();
                captureEnded(false);
                emit failed(QString("Connection to %1 lost: %2").arg(QString::fromStdString(resource_), text));
            } else {
                captureEnded(false);
                emit failed(QString("Capture failed: %1").arg(text));
            }
            return;
        case Job::Load:
            // A load that broke off still emptied the record it was to replace.
            endJob();
            replaceRecord(std::make_shared<const Record>(), nullptr, Change::Undrawable);
            emit failed(QString("%1 was not loaded: %2").arg(saving_, text));
            return;
        case Job::Save:
        case Job::Export:
        case Job::OpenSession:
            // The record on show is left alone: these jobs had not replaced anything.
            endJob();
            emit failed(text);
            return;
        case Job::Reconnect:
            connected_ = false;
            // Gives ConnectionLost rather than Offline, also for an engine that started offline,
            // and another reconnect may be tried.
            lost_ = true;
            endJob();
            emit failed(QString("Reconnect to %1 failed: %2").arg(QString::fromStdString(resource_), text));
            return;
        case Job::None:
            endJob();
            return;
    }
}

void Acquisition::jobStopped() {
    // Copied because endJob() resets job_ to None before the message is chosen.
    const Job kind = job_;
    if (kind == Job::Raw || kind == Job::Screen) {
        // stop() does not clear captured_flag, so in continuous capture only this one capture ends
        // and the timer goes on.
        captureEnded(false);
        emit outcome("Capture stopped");
    } else {
        endJob();
        emit outcome(kind == Job::Load || kind == Job::OpenSession ? "Load cancelled" : kind == Job::Export ? "Export cancelled" : "Save cancelled");
    }
}

void Acquisition::endJob() {
    // Cleared before any signal, so a slot may start the next job without having its kind wiped
    // afterwards.
    job_ = Job::None;
    if (quitting_ && !busy()) {
        // Reset so that quitReady is emitted once for each quit.
        quitting_ = false;
        if (driver().connection_status == 1) worker_->closeSession();
        setState(restingState());
        emit jobEnded();
        emit quitReady();
        return;
    }
    // State first, then jobEnded: a slot that updates controls reads the settled state.
    setState(restingState());
    emit jobEnded();
}

void Acquisition::setRecord(std::shared_ptr<const Record> record, std::shared_ptr<const analysis::Summary> summary) {
    // Logic channels alone are enough to draw. A null record counts as undrawable, and show() puts
    // an empty one in its place.
    const bool drawable = record && (!record->ch_list.empty() || !record->logic.empty());
    if (drawable)
        arrived(std::move(record), std::move(summary), Change::Loaded, std::chrono::system_clock::now());
    else
        replaceRecord(std::move(record), nullptr, Change::Undrawable);
}

void Acquisition::replaceRecord(std::shared_ptr<const Record> next,
                                std::shared_ptr<const analysis::Summary> nextSummary, Change change) {
    // Anything that replaces the record but a capture ends the viewing of the history.
    const bool left = viewing_.has_value();
    if (left) {
        // Cleared before show(), so slots of recordChanged already see the engine as live. The
        // entry is no longer held and may be dropped by the history, hence the release.
        viewing_.reset();
        release(history_.hold(std::nullopt));
    }
    show(std::move(next), std::move(nextSummary), change);
    // Last, when both the record and viewing() have their new values.
    if (left) emit viewingChanged();
}

void Acquisition::show(std::shared_ptr<const Record> next, std::shared_ptr<const analysis::Summary> nextSummary,
                       Change change) {
    // The old record and summary live on through the signal, so a slot may still use what it took
    // from them before; the worker gets them afterwards.
    std::shared_ptr<const Record> old = std::move(record_);
    std::shared_ptr<const analysis::Summary> oldSummary = std::move(summary_);
    // Null is accepted from callers and turned into an empty record, so record_ is never left
    // null.
    record_ = next ? std::move(next) : std::make_shared<const Record>();
    summary_ = std::move(nextSummary);
    emit recordChanged(record_, summary_, change);
    // A big record is freed on the worker thread, never while the window waits.
    worker_->release(std::move(old));
    worker_->release(std::move(oldSummary));
}

// ---- the history ---------------------------------------------------------------

void Acquisition::nameInstrument() {
    // The form "model at resource" is what instrumentSource() takes apart again; without a
    // connection there is only the resource name.
    instrumentName_ = connected_ ? QString("%1 at %2").arg(QString::fromStdString(worker_->driver().model),
                                                            QString::fromStdString(resource_))
                                 : QString::fromStdString(resource_);
}

void Acquisition::arrived(std::shared_ptr<const Record> next, std::shared_ptr<const analysis::Summary> nextSummary,
                          Change change, std::chrono::system_clock::time_point when) {
    HistoryEntry entry;
    entry.arrived = when;
    entry.kind = change == Change::Captured ? HistoryEntry::Source::Instrument : HistoryEntry::Source::File;
    entry.source = (change == Change::Captured ? instrumentName_ : saving_).toStdString();
    // The history shares the record rather than copying it. step(), live() and shownEntry() rely
    // on this: they compare pointers to tell whether the newest entry is the one on show.
    entry.record = next;
    entry.summary = nextSummary;
    // Adding may push older entries out; they come back here to be freed.
    release(history_.add(std::move(entry)));
    emit historyChanged();
    // A record viewed from the history stays on show while captures go on.
    if (viewing_ && change == Change::Captured) return;
    // A load gets here even while an entry is viewed, and replaceRecord() then ends the viewing.
    replaceRecord(std::move(next), std::move(nextSummary), change);
}

void Acquisition::showEntry(const HistoryEntry& entry) {
    // Leaves viewing_ alone, so both choose() and live() can use it after setting their own.
    show(entry.record, entry.summary,
         entry.kind == HistoryEntry::Source::Instrument ? Change::Captured : Change::Loaded);
}

// Dropped entries are freed on the worker thread, as a replaced record is.
void Acquisition::release(std::vector<HistoryEntry> dropped) {
    for (HistoryEntry& e : dropped) {
        worker_->release(std::move(e.record));
        worker_->release(std::move(e.summary));
    }
}

bool Acquisition::choose(long sequence) {
    // Tested before anything changes: an unknown sequence leaves the view as it was.
    if (!history_.find(sequence)) return false;
    viewing_ = sequence;
    // Holding it may drop others: find it again after.
    std::vector<HistoryEntry> dropped = history_.hold(sequence);
    showEntry(*history_.find(sequence));
    // Noted before the vector is moved away on the next line.
    const bool changed = !dropped.empty();
    release(std::move(dropped));
    if (changed) emit historyChanged();
    emit viewingChanged();
    return true;
}

bool Acquisition::step(int direction) {
    const auto& entries = history_.entries();
    if (entries.empty()) return false;
    // Live, the newest is on show (when it is the record on show).
    long at = static_cast<long>(entries.size());
    if (viewing_) {
        // Should the viewed entry not be found, the position falls just past the end, as for a
        // record that is in no entry.
        at = static_cast<long>(history_.indexOf(*viewing_).value_or(entries.size()));
    } else if (entries.back().record == record_) {
        at = static_cast<long>(entries.size()) - 1;
    }
    // With five entries and the newest on show, at is 4: -1 leads to 3, while +1 leads to 5 and is
    // refused. With a record that is in no entry, at is 5 and -1 leads to the newest. A direction
    // of 0 counts as newer.
    const long target = at + (direction < 0 ? -1 : 1);
    if (target < 0 || target >= static_cast<long>(entries.size())) return false;
    // The newest entry reached this way is viewed, not live: later captures do not replace it
    // until live() is called or the viewing ends otherwise.
    return choose(entries[static_cast<std::size_t>(target)].sequence);
}

const HistoryEntry* Acquisition::shownEntry() const {
    const HistoryEntry* chosen = viewing_ ? history_.find(*viewing_) : nullptr;
    // The pointer returned leads into the history, so use it before the history changes again.
    if (!chosen && !history_.entries().empty() && history_.entries().back().record == record_)
        chosen = &history_.entries().back();
    return chosen;
}

void Acquisition::live() {
    if (!viewing_) return;
    viewing_.reset();
    std::vector<HistoryEntry> dropped = history_.hold(std::nullopt);
    // If the newest is already on show, no recordChanged is emitted; with an empty history the
    // current record simply stays.
    if (!history_.entries().empty() && history_.entries().back().record != record_)
        showEntry(history_.entries().back());
    const bool changed = !dropped.empty();
    release(std::move(dropped));
    if (changed) emit historyChanged();
    emit viewingChanged();
}

void Acquisition::setPinned(long sequence, bool pinned) {
    if (history_.setPinned(sequence, pinned)) emit historyChanged();
}

void Acquisition::setLabel(long sequence, const QString& label) {
    if (history_.setLabel(sequence, label.toStdString())) emit historyChanged();
}

void Acquisition::setHistoryBudget(std::uint64_t bytes) {
    // A smaller budget takes effect at once: the entries it pushes out are returned here, not at
    // the next arrival.
    std::vector<HistoryEntry> dropped = history_.setBudget(bytes);
    const bool changed = !dropped.empty();
    release(std::move(dropped));
    if (changed) emit historyChanged();
}

#include "moc_acquisition.cpp"
