// The latest-job rule of every panel that computes from a record off the GUI
// thread. One request's work runs at a time, on a pool thread: a new request
// raises the running one's cancel flag and waits for it, replacing any request
// still waiting (which then never runs). Only the newest request's result is
// handed back, on the thread of the context given; a result overtaken by a
// newer request, or coming after cancel() or after the job is gone, is dropped.
//
// Two needs beyond that, each asked for per request:
// - a work that hands back pieces before its end (a decode's chunks) posts
//   them; they arrive in order, before its result, while it is the newest;
// - a request whose result is still wanted once overtaken (a measurement that
//   counts in statistics, a math channel shown until the newer one is ready)
//   names where it goes: a newer request then lets it run to its end instead
//   of raising its flag. cancel() still drops it.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

template <class Result>
class LatestJob {
public:
    // Runs `piece` on the context's thread if the request that posts it is
    // still the newest when it gets there.
    using Post = std::function<void(std::function<void()> piece)>;
    // The work is given the flag to look at between its steps; once it is
    // raised the work may return early (what it returns then is dropped, but
    // for a stop()). It says its errors in its result: one that throws hands
    // nothing back (and, the newest, leaves the job no longer busy).
    using Work = std::function<Result(const std::atomic<bool>& cancelled)>;
    using PostingWork = std::function<Result(const std::atomic<bool>& cancelled, const Post& post)>;
    using Done = std::function<void(Result)>;

    // The pool runs the work; it must outlive the job's last request (the
    // global pool does: QCoreApplication waits for it at exit).
    explicit LatestJob(QObject* context, QThreadPool* pool = QThreadPool::globalInstance())
        : pool_(pool), state_(std::make_shared<State>()) {
        state_->relay = new QObject;
        if (context) state_->relay->moveToThread(context->thread());
    }
    // Cancels; never waits. A work still running ends on its pool thread with
    // the flag raised, keeping what it holds (the record) until then. The
    // relay goes with the job, so what it was posted goes too.
    ~LatestJob() {
        cancel();
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->relay->thread() == QThread::currentThread())
            delete state_->relay;
        else
            state_->relay->deleteLater();
        state_->relay = nullptr;
    }
    LatestJob(const LatestJob&) = delete;
    LatestJob& operator=(const LatestJob&) = delete;

    // Asks for `work`; the request before it is cancelled (or, not started
    // yet, dropped), unless it was given `overtaken`: then it runs to its end
    // and its result goes there.
    void request(Work work, Done done, Done overtaken = {}) {
        request(PostingWork([work = std::move(work)](const std::atomic<bool>& c, const Post&) { return work(c); }),
                std::move(done), std::move(overtaken));
    }
    void request(PostingWork work, Done done, Done overtaken = {}) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->runningFlag && !state_->runningKept) state_->runningFlag->store(true);
        state_->waiting = Request{std::move(work), std::move(done), std::move(overtaken), ++state_->generation,
                                  std::make_shared<std::atomic<bool>>(false)};
        state_->newestFlag = state_->waiting->flag;
        state_->expecting = true;
        if (!state_->running) {
            state_->running = true;
            pool_->start([state = state_] { State::drain(state); });
        }
    }

    // Cancels the running request and drops a waiting one: nothing is handed
    // back until the next request.
    void cancel() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->runningFlag) state_->runningFlag->store(true);
        state_->waiting.reset();
        state_->newestFlag.reset();
        state_->droppedThrough = ++state_->generation;
        state_->expecting = false;
    }

    // Raises the newest request's flag (running or still waiting) and still
    // hands back what it returns: the user's Stop, which keeps what was done.
    void stop() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->newestFlag) state_->newestFlag->store(true);
    }

    // Whether the newest request's result is still to come.
    bool busy() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->expecting;
    }

private:
    struct Request {
        PostingWork work;
        Done done, overtaken;
        std::uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> flag;
    };
    struct State {
        mutable std::mutex mutex;
        std::optional<Request> waiting;
        std::shared_ptr<std::atomic<bool>> runningFlag, newestFlag;
        bool runningKept = false;  // the running request's result is wanted once overtaken
        bool running = false;      // a pool thread drains the requests
        std::uint64_t generation = 0;
        std::uint64_t droppedThrough = 0;  // requests up to this one were cancelled
        bool expecting = false;  // the newest request's result is still to come
        // Results are posted to it, on the context's thread; null once the job is gone.
        QObject* relay = nullptr;

        // Posts `call` to the relay while there is one.
        void toContext(std::function<void()> call) {
            std::lock_guard<std::mutex> lock(mutex);
            if (relay) QMetaObject::invokeMethod(relay, std::move(call), Qt::QueuedConnection);
        }

        // Runs the waiting requests one after the other until none is left.
        static void drain(const std::shared_ptr<State>& s) {
            const std::weak_ptr<State> weak = s;
            for (;;) {
                Request r;
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    if (!s->waiting) {
                        s->running = false;
                        s->runningFlag.reset();
                        return;
                    }
                    r = std::move(*s->waiting);
                    s->waiting.reset();
                    s->runningFlag = r.flag;
                    s->runningKept = static_cast<bool>(r.overtaken);
                }
                const std::uint64_t g = r.generation;
                const Post post = [s, weak, g](std::function<void()> piece) {
                    s->toContext([weak, g, piece = std::move(piece)] {
                        const auto state = weak.lock();
                        if (state && state->isNewest(g)) piece();
                    });
                };
                std::shared_ptr<Result> result;
                try {
                    result = std::make_shared<Result>(r.work(*r.flag, post));
                } catch (...) {
                    // The work reports its own errors in its result; nothing escapes a pool thread.
                }
                s->toContext([weak, g, result, done = std::move(r.done), overtaken = std::move(r.overtaken)] {
                    const auto state = weak.lock();
                    if (!state) return;
                    const Done* to = state->take(g) ? &done : overtaken && state->kept(g) ? &overtaken : nullptr;
                    if (to && result) (*to)(std::move(*result));
                });
            }
        }
        bool isNewest(std::uint64_t g) const {
            std::lock_guard<std::mutex> lock(mutex);
            return g == generation;
        }
        // The newest request's end: the job is no longer busy.
        bool take(std::uint64_t g) {
            std::lock_guard<std::mutex> lock(mutex);
            if (g != generation) return false;
            expecting = false;
            newestFlag.reset();
            return true;
        }
        // An overtaken request's result is wanted unless a cancel came after it.
        bool kept(std::uint64_t g) const {
            std::lock_guard<std::mutex> lock(mutex);
            return g > droppedThrough;
        }
    };
    QThreadPool* pool_;
    std::shared_ptr<State> state_;
};
