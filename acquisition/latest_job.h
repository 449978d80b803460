// The latest-job rule of every panel that computes from a record off the GUI
// thread. One request's work runs at a time, on a pool thread: a new request
// raises the running one's cancel flag and waits for it, replacing any request
// still waiting (which then never runs). Only the newest request's result is
// handed back, on the thread of the context given; a result overtaken by a
// newer request, or coming after cancel() or after the job is gone, is dropped.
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
    // The work is given the flag to look at between its steps; once it is
    // raised the work may return early (what it returns then is dropped). It
    // says its errors in its result: one that throws hands nothing back.
    using Work = std::function<Result(const std::atomic<bool>& cancelled)>;
    using Done = std::function<void(Result)>;

    explicit LatestJob(QObject* context, QThreadPool* pool = QThreadPool::globalInstance())
        : pool_(pool), state_(std::make_shared<State>()) {
        state_->relay = new QObject;
        if (context) state_->relay->moveToThread(context->thread());
    }
    ~LatestJob() { cancel(); }
    LatestJob(const LatestJob&) = delete;
    LatestJob& operator=(const LatestJob&) = delete;

    // Asks for `work`; the request before it is cancelled (or, not started yet, dropped).
    void request(Work work, Done done) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->runningFlag) state_->runningFlag->store(true);
        state_->waiting = Request{std::move(work), std::move(done), ++state_->generation};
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
        ++state_->generation;
        state_->expecting = false;
    }

    // Whether the newest request's result is still to come.
    bool busy() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->expecting;
    }

private:
    struct Request {
        Work work;
        Done done;
        std::uint64_t generation = 0;
    };
    struct State {
        mutable std::mutex mutex;
        std::optional<Request> waiting;
        std::shared_ptr<std::atomic<bool>> runningFlag;
        bool running = false;  // a pool thread drains the requests
        std::uint64_t generation = 0;
        bool expecting = false;  // the newest request's result is still to come
        QObject* relay = nullptr;  // results are posted to it, on the context's thread
        // Deleted at once on its own thread (its queued results go with it), else later there.
        ~State() {
            if (relay->thread() == QThread::currentThread())
                delete relay;
            else
                relay->deleteLater();
        }

        // Runs the waiting requests one after the other until none is left.
        static void drain(const std::shared_ptr<State>& s) {
            for (;;) {
                Request r;
                std::shared_ptr<std::atomic<bool>> flag;
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    if (!s->waiting) {
                        s->running = false;
                        s->runningFlag.reset();
                        return;
                    }
                    r = std::move(*s->waiting);
                    s->waiting.reset();
                    flag = s->runningFlag = std::make_shared<std::atomic<bool>>(false);
                }
                std::shared_ptr<Result> result;
                try {
                    result = std::make_shared<Result>(r.work(*flag));
                } catch (...) {
                    continue;  // the work reports its own errors in its result; nothing escapes a pool thread
                }
                std::weak_ptr<State> weak = s;
                QMetaObject::invokeMethod(
                    s->relay,
                    [weak, flag, generation = r.generation, result, done = std::move(r.done)]() mutable {
                        const auto state = weak.lock();
                        if (!state || !state->takeIfCurrent(generation, *flag)) return;
                        done(std::move(*result));
                    },
                    Qt::QueuedConnection);
            }
        }
        bool takeIfCurrent(std::uint64_t g, const std::atomic<bool>& cancelled) {
            std::lock_guard<std::mutex> lock(mutex);
            if (g != generation || cancelled.load()) return false;
            expecting = false;
            return true;
        }
    };
    QThreadPool* pool_;
    std::shared_ptr<State> state_;
};
