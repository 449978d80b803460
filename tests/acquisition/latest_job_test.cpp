// The latest-job rule under orders of requests, finishes and cancels: one
// request runs at a time, only the newest request's result is handed back, a
// running one that is overtaken sees its cancel flag, a waiting one that is
// overtaken never runs, and nothing comes after a cancel or once the job is gone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/latest_job.h"

namespace {

QCoreApplication& coreApp() {
    static int argc = 1;
    static char name[] = "latest_job_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
}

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

// Runs the steps ("r1" request 1, "s1" wait until 1 runs, "f1" let 1 finish,
// "c" cancel, "d" destroy the job) and returns the ids handed back, in order, and those that saw
// their cancel flag.
struct Outcome {
    std::vector<int> delivered, cancelled, ran;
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
        if (step[0] == 'r') {
            auto gate = std::make_shared<Gate>();
            gates[id] = gate;
            job->request(
                [gate, id](const std::atomic<bool>& cancelled) {
                    gate->started = true;
                    gate->opened.wait();
                    if (cancelled.load()) gate->sawCancel = true;
                    gate->returned = true;
                    return id;
                },
                [&out](int result) { out.delivered.push_back(result); });
        } else if (step[0] == 'f') {
            // Lets the request finish once it runs (it runs when the one before has finished).
            gates.at(id)->let();
            waitFor(gates.at(id)->returned);
            settle();
        } else if (step[0] == 's') {
            waitFor(gates.at(id)->started);
        } else if (step[0] == 'c') {
            job->cancel();
        } else if (step[0] == 'd') {
            job.reset();
        }
    }
    for (auto& [id, gate] : gates) {
        gate->let();
    }
    pool.waitForDone();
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
    std::vector<int> delivered, cancelled, ran;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out = run(c.steps);
        EXPECT_EQ(out.delivered, c.delivered);
        EXPECT_EQ(out.cancelled, c.cancelled);
        EXPECT_EQ(out.ran, c.ran);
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
    pool.waitForDone();
    for (int i = 0; i < 50 && got == 0; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(job.busy());
}
