// The latest-job rule under orders of requests, finishes, stops and cancels:
// one request runs at a time, only the newest request's result is handed back,
// a running one that is overtaken sees its cancel flag (or, kept, runs to its
// end and goes where it was told), a waiting one that is overtaken never runs,
// and nothing comes after a cancel or once the job is gone. Pieces posted
// arrive in order before the result, and no way of ending leaves the job busy
// or the pool waiting.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/latest_job.h"
#include "support/core_app.h"

namespace {

// One request's work, held until the test lets it finish.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool opened_ = false;  // by the test
    std::atomic<bool> started{false}, returned{false}, sawCancel{false};
    void let() {
        if (!opened_) open.set_value();
        opened_ = true;
    }
};

// Runs the steps ("r1" request 1, "k1" request 1 kept when overtaken, "s1"
// wait until 1 runs, "f1" let 1 finish, "t" stop, "c" cancel, "d" destroy the
// job) and returns the ids handed back, in order, those handed back overtaken,
// those that saw their cancel flag and those that ran.
struct Outcome {
    std::vector<int> delivered, overtaken, cancelled, ran;
};

Outcome run(const std::vector<std::string>& steps) {
    coreApp();
    QObject context;
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    auto job = std::make_unique<LatestJob<int>>(&context, &pool);
    std::map<int, std::shared_ptr<Gate>> gates;
    Outcome out;
    // Bounded: a step that waits for what never happens fails the case instead of hanging.
    auto waitFor = [](const std::atomic<bool>& what) {
        for (int i = 0; i < 5000 && !what; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto settle = [&] {
        // Every returned work's result is posted by now; take them in.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    for (const std::string& step : steps) {
        const int id = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
        if (step[0] == 'r' || step[0] == 'k') {
            auto gate = std::make_shared<Gate>();
            gates[id] = gate;
            LatestJob<int>::Done overtaken;
            if (step[0] == 'k') overtaken = [&out](int result) { out.overtaken.push_back(result); };
            job->request(
                [gate, id](const std::atomic<bool>& cancelled) {
                    gate->started = true;
                    gate->opened.wait();
                    if (cancelled.load()) gate->sawCancel = true;
                    gate->returned = true;
                    return id;
                },
                [&out](int result) { out.delivered.push_back(result); }, overtaken);
        } else if (step[0] == 'f') {
            // Lets the request finish once it runs (it runs when the one before has finished).
            gates.at(id)->let();
            waitFor(gates.at(id)->returned);
            settle();
        } else if (step[0] == 's') {
            waitFor(gates.at(id)->started);
        } else if (step[0] == 'c') {
            job->cancel();
        } else if (step[0] == 't') {
            job->stop();
        } else if (step[0] == 'd') {
            job.reset();
        }
    }
    for (auto& [id, gate] : gates) {
        gate->let();
    }
    if (!pool.waitForDone(5000)) ADD_FAILURE() << "a work never ended";
    settle();
    job.reset();
    settle();
    for (auto& [id, gate] : gates) {
        if (gate->sawCancel) out.cancelled.push_back(id);
        if (gate->started) out.ran.push_back(id);
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::vector<int> delivered, cancelled, ran, overtaken;
};

}  // namespace

TEST(LatestJob, OnlyTheNewestRequestIsHandedBack) {
    const Case cases[] = {
        {"one request", {"r1", "f1"}, {1}, {}, {1}},
        {"one after the other", {"r1", "f1", "r2", "f2"}, {1, 2}, {}, {1, 2}},
        {"overtaken while running", {"r1", "s1", "r2", "f1", "f2"}, {2}, {1}, {1, 2}},
        {"a waiting request overtaken never runs", {"r1", "s1", "r2", "r3", "f1", "f3"}, {3}, {1}, {1, 3}},
        {"cancelled while running", {"r1", "s1", "c", "f1"}, {}, {1}, {1}},
        {"cancelled while waiting", {"r1", "s1", "r2", "c", "f1"}, {}, {1}, {1}},
        {"cancelled, then asked again", {"r1", "s1", "c", "r2", "f1", "f2"}, {2}, {1}, {1, 2}},
        {"a cancel after the result changes nothing", {"r1", "f1", "c"}, {1}, {}, {1}},
        {"the job gone before the result", {"r1", "s1", "d", "f1"}, {}, {1}, {1}},
        {"stopped while running: what it did comes back", {"r1", "s1", "t", "f1"}, {1}, {1}, {1}},
        {"stopped while waiting: it runs flagged, and comes back", {"r1", "s1", "r2", "t", "f1", "f2"}, {2}, {1, 2}, {1, 2}},
        {"a stop after the result changes nothing", {"r1", "f1", "t", "r2", "f2"}, {1, 2}, {}, {1, 2}},
        {"kept: overtaken, it runs to its end", {"k1", "s1", "r2", "f1", "f2"}, {2}, {}, {1, 2}, {1}},
        {"kept, then cancelled: dropped", {"k1", "s1", "c", "f1"}, {}, {1}, {1}},
        {"kept, overtaken, then cancelled: dropped", {"k1", "s1", "r2", "c", "f1"}, {}, {1}, {1}},
        {"kept, overtaken, then asked again", {"k1", "s1", "r2", "c", "r3", "f1", "f3"}, {3}, {1}, {1, 3}},
        {"kept but waiting when overtaken: never runs", {"r1", "s1", "k2", "r3", "f1", "f3"}, {3}, {1}, {1, 3}},
        {"kept, the job gone: dropped", {"k1", "s1", "r2", "d", "f1"}, {}, {1}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = run(c.steps);
        EXPECT_EQ(out.delivered, c.delivered);
        EXPECT_EQ(out.cancelled, c.cancelled);
        EXPECT_EQ(out.ran, c.ran);
        EXPECT_EQ(out.overtaken, c.overtaken);
    }
}

TEST(LatestJob, BusyUntilTheNewestResultIsHandedBack) {
    coreApp();
    QObject context;
    QThreadPool pool;
    LatestJob<int> job(&context, &pool);
    EXPECT_FALSE(job.busy());
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    int got = 0;
    job.request([opened](const std::atomic<bool>&) { opened.wait(); return 7; }, [&](int r) { got = r; });
    EXPECT_TRUE(job.busy());
    open.set_value();
    ASSERT_TRUE(pool.waitForDone(5000));
    for (int i = 0; i < 50 && got == 0; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(job.busy());
}

namespace {

// Takes in what the pool's threads posted until `until` holds (bounded).
bool settleUntil(const std::function<bool()>& until) {
    for (int i = 0; i < 2500 && !until(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return until();
}

// Takes in whatever was posted by now.
void settleAll() {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// A work's pieces arrive in order and before its result, while it is the
// newest; an overtaken or cancelled one's pieces do not arrive at all.
TEST(LatestJob, PostedPiecesArriveInOrderWhileNewest) {
    coreApp();
    QObject context;
    QThreadPool pool;
    LatestJob<int> job(&context, &pool);
    std::vector<int> seen;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> firstPosted{false};
    job.request(LatestJob<int>::PostingWork([&, opened](const std::atomic<bool>&, const LatestJob<int>::Post& post) {
                    post([&] { seen.push_back(-1); });  // dropped: a newer request comes before it is taken in
                    firstPosted = true;
                    opened.wait();
                    return -100;
                }),
                [&](int r) { seen.push_back(r); });
    while (!firstPosted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    job.request(LatestJob<int>::PostingWork([&](const std::atomic<bool>&, const LatestJob<int>::Post& post) {
                    for (int i = 1; i <= 50; ++i) post([&seen, i] { seen.push_back(i); });
                    return 1000;
                }),
                [&](int r) { seen.push_back(r); });
    open.set_value();
    ASSERT_TRUE(settleUntil([&] { return !job.busy(); }));
    std::vector<int> expected;
    for (int i = 1; i <= 50; ++i) expected.push_back(i);
    expected.push_back(1000);
    EXPECT_EQ(seen, expected);

    seen.clear();
    job.request(LatestJob<int>::PostingWork([&](const std::atomic<bool>&, const LatestJob<int>::Post& post) {
                    post([&] { seen.push_back(1); });
                    return 2;
                }),
                [&](int r) { seen.push_back(r); });
    ASSERT_TRUE(pool.waitForDone(5000));
    job.cancel();
    settleAll();
    EXPECT_TRUE(seen.empty());
}

// No way of ending leaves the job busy or the pool waiting: a work that throws,
// a result whose handler lets the job go, a job let go while its work runs
// until it sees the flag (what QCoreApplication's exit waits for on the global
// pool), a job let go with its result still queued.
TEST(LatestJob, NoEndingLeavesItBusyOrThePoolWaiting) {
    coreApp();
    QObject context;
    QThreadPool pool;
    {
        LatestJob<int> job(&context, &pool);
        bool got = false;
        job.request([](const std::atomic<bool>&) -> int { throw std::runtime_error("no"); }, [&](int) { got = true; });
        ASSERT_TRUE(settleUntil([&] { return !job.busy(); })) << "busy after a work that threw";
        EXPECT_FALSE(got);
    }
    {
        auto job = std::make_unique<LatestJob<int>>(&context, &pool);
        int got = 0;
        job->request([](const std::atomic<bool>&) { return 5; }, [&](int r) {
            got = r;
            job.reset();  // a panel closed by what its result shows
        });
        ASSERT_TRUE(settleUntil([&] { return got != 0; }));
        EXPECT_EQ(got, 5);
        EXPECT_EQ(job, nullptr);
    }
    {
        auto job = std::make_unique<LatestJob<int>>(&context, &pool);
        std::atomic<bool> running{false};
        bool got = false;
        job->request(
            [&](const std::atomic<bool>& cancelled) {
                running = true;
                while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            [&](int) { got = true; });
        while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        job.reset();
        EXPECT_TRUE(pool.waitForDone(5000)) << "the work never saw its flag";
        settleAll();
        EXPECT_FALSE(got);
    }
    {
        auto job = std::make_unique<LatestJob<int>>(&context, &pool);
        bool got = false;
        job->request([](const std::atomic<bool>&) { return 1; }, [&](int) { got = true; });
        ASSERT_TRUE(pool.waitForDone(5000));  // the result waits in the event queue
        job.reset();
        settleAll();
        EXPECT_FALSE(got);
    }
}
