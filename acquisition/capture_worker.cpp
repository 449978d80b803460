/*
 * Passes each job from the GUI thread to a thread of its own and its outcome back. start marks the
 * worker busy, clears the stop request and progress left by the job before, and queues the body to
 * context_, whose event loop runs it in run. run turns a return or an exception into one queued
 * call that clears busy_ and emits the signal. busy_ needs no lock because only the GUI thread
 * touches it, while progress crosses threads under a mutex. closeSession and release use the same
 * queue, so they wait behind a job already queued.
 */
#include "acquisition/capture_worker.h"

#include <QMetaObject>

#include <exception>

#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/visa/session.h"

CaptureWorker::CaptureWorker(std::unique_ptr<Dso> dso) : dso_(std::move(dso)) {
    control_.onProgress = [this](const job::Progress& p) { onProgress(p); };
    // It has no parent, because Qt does not move an object with a parent to another thread.
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.setObjectName("capture");
    thread_.start();
}

CaptureWorker::~CaptureWorker() {
    // The stop comes first, because quit takes effect only once the running job has returned to
    // the event loop. After wait nothing can run on context_ any more, so it can be deleted from
    // this thread.
    control_.requestStop(true);
    thread_.quit();
    thread_.wait();
    delete context_;
}

bool CaptureWorker::start(std::function<JobResult()> body) {
    if (busy_) return false;
    busy_ = true;
    // The reset comes before the body is queued, so a stop asked for right after start returns
    // still reaches this job.
    control_.reset();
    {
        std::lock_guard<std::mutex> lock(progressMutex_);
        progress_ = JobProgress{};
    }
    QMetaObject::invokeMethod(context_, [this, body = std::move(body)] { run(body); }, Qt::QueuedConnection);
    return true;
}

// An instrument restarted while the session was idle closed its end: the
// capture opens it again first (the identification, then the capture as
// asked), instead of failing on a dead connection and asking for Reconnect.
void CaptureWorker::reopenIfGone() {
    visa::Session* s = dso_->session();
    if (!reopen || !s || !s->peerGone()) return;
    try {
        dso_->closeIO();
    } catch (const std::exception&) {
        // The old session is dead; closing it may fail and matters no more.
    }
    // An error while reopening is not caught here: it ends the capture job, and run reports it.
    dso_->connect(reopen());
}

bool CaptureWorker::startRaw(const std::array<bool, 4>& ticked) {
    return start([this, ticked] {
        reopenIfGone();
        std::vector<int> notReady = capture::captureRawChannels(*dso_, ticked, dso_->chnum);
        JobResult result;
        result.notReady = std::move(notReady);
        // Taken before takeRecord, so the time needed to build the record does not shift it.
        result.captured = std::chrono::system_clock::now();
        result.record = capture::takeRecord(*dso_);
        return result;
    });
}

bool CaptureWorker::startScreen() {
    return start([this] {
        reopenIfGone();
        capture::captureScreen(*dso_);
        JobResult result;
        result.record = capture::takeRecord(*dso_);
        result.image = dso_->im;
        return result;
    });
}

bool CaptureWorker::startJob(std::function<JobResult()> body) { return start(std::move(body)); }

void CaptureWorker::run(const std::function<JobResult()>& body) {
    job::Scope scope(control_);
    // Each outcome is announced on the GUI thread, where busy_ is cleared first.
    auto announce = [this](auto&& emitter) {
        // With busy_ cleared before the signal, a slot connected to it can start the next job
        // straight away.
        QMetaObject::invokeMethod(
            this,
            [this, emitter = std::move(emitter)] {
                busy_ = false;
                emitter();
            },
            Qt::QueuedConnection);
    };
    try {
        JobResult result = body();
        // A save has no record and a screen capture an empty one, so both skip this. What prepare
        // throws lands in the handlers below, like an error of the job itself.
        if (prepare && result.record && (!result.record->ch_list.empty() || !result.record->logic.empty())) prepare(result);
        announce([this, result = std::move(result)] { emit finished(result); });
    } catch (const job::Stopped&) {
        announce([this] { emit stopped(); });
    } catch (const visa::ConnectionClosedError& e) {
        // The peer is gone, even where the driver still holds the session.
        const QString text = QString::fromStdString(e.what());
        announce([this, text] { emit failed(text, true); });
    } catch (const std::exception& e) {
        const QString text = QString::fromStdString(e.what());
        // Asked here and not in the queued call, because the driver belongs to this thread until
        // the outcome is announced.
        const bool offline = !dso_->hasSession();
        announce([this, text, offline] { emit failed(text, offline); });
    } catch (...) {
        announce([this] { emit failed("unknown error", false); });
    }
}

void CaptureWorker::onProgress(const job::Progress& p) {
    {
        std::lock_guard<std::mutex> lock(progressMutex_);
        // Other stages leave the channel fields as they are, so the last channel reported stays
        // visible beside the new detail.
        if (p.stage == job::Progress::Stage::Channel) {
            progress_.channel = p.channel;
            progress_.index = p.index;
            progress_.count = p.count;
        }
        progress_.detail = p;
    }
    // If 50 reports come in before the GUI thread gets round to it, the first posts a call and the
    // other 49 return here; progress() then gives the newest.
    if (progressPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so a report that arrives while slots run posts a new call
            // instead of being lost.
            progressPosted_ = false;
            emit progressChanged();
        },
        Qt::QueuedConnection);
}

JobProgress CaptureWorker::progress() const {
    std::lock_guard<std::mutex> lock(progressMutex_);
    return progress_;
}

// Blocks until the worker thread has closed the session, so calling it from that thread would
// deadlock.
void CaptureWorker::closeSession() {
    QMetaObject::invokeMethod(
        context_,
        [this] {
            // A session that fails to close must not keep the window from closing.
            try {
                dso_->closeIO();
            } catch (const std::exception& e) {
                console::error(e.what());
            }
        },
        Qt::BlockingQueuedConnection);
}

// The memory is freed there only if this is the last reference; otherwise it goes wherever the
// last holder lets go.
void CaptureWorker::release(std::shared_ptr<const void> held) {
    if (!held) return;
    QMetaObject::invokeMethod(context_, [h = std::move(held)]() mutable { h.reset(); }, Qt::QueuedConnection);
}

#include "moc_capture_worker.cpp"
