// The acquisition engine driven without any widget: its states, its record
// signal, errors as one message, a lost connection and the reconnect.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/acquisition.h"
#include "driver/console.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "driver/visa/session.h"
#include "support/core_app.h"
#include "support/event_wait.h"
#include "support/sim_process.h"

namespace {

using State = Acquisition::State;
using Change = Acquisition::Change;

// The manager lives only for this call; the session handed back is used after it is gone.
std::unique_ptr<visa::Session> open(const std::string& resource) {
    visa::ResourceManager manager;
    return openSession(&manager, resource, kDefaultBaudRate);
}

// The engine on a simulator, with everything it announces written down.
struct Engine {
    // Opens the session first and hands it over, so the engine starts out connected. The name goes
    // along with it, as the messages about a lost connection quote it.
    explicit Engine(const SimProcess& sim) : Engine(sim.resource(), open(sim.resource())) {}
    // An empty name with a null session gives an engine without an instrument.
    Engine(const std::string& resource, std::unique_ptr<visa::Session> session)
        : a(resource, std::move(session), HostFacts{true, "bench", "6.1.0"}) {
        // Waits the driver asks for through this hook return at once, so the tests do not spend
        // time on them.
        a.driver().sleep = [](double) {};
        a.openResource = [](const std::string& name) { return open(name); };
        // Connected once `a` is built, so `states` holds changes only, not the state the engine
        // starts in. The lambdas keep `this`: an Engine must stay at its address.
        QObject::connect(&a, &Acquisition::stateChanged, [this](State s) { states.push_back(s); });
        QObject::connect(&a, &Acquisition::recordChanged,
                         [this](std::shared_ptr<const Record>, std::shared_ptr<const analysis::Summary>,
                                Change c) { changes.push_back(c); });
        QObject::connect(&a, &Acquisition::failed, [this](const QString& m) { failures.push_back(m.toStdString()); });
        QObject::connect(&a, &Acquisition::reconnected, [this] { ++reconnects; });
    }
    // True once no job runs, which says nothing about success: a job that failed ends idle too, so
    // tests look at `failures` and the state as well.
    bool idle(int ms = 60000) {
        return waitUntil([&] { return !a.busy(); }, ms);
    }

    Acquisition a;
    std::vector<State> states;
    std::vector<Change> changes;
    std::vector<std::string> failures;
    int reconnects = 0;
};

// A waveform capture of the ticked slots, index 0 being CH1: {true, false, true, false} asks for
// CH1 and CH3. A screen capture is {false, {}} instead.
CaptureKind channels(std::array<bool, 4> ticked) { return {true, ticked}; }

TEST(Acquisition, WithoutAnInstrumentItIsOfflineAndCapturesNothing) {
    Engine e("", nullptr);
    EXPECT_EQ(e.a.state(), State::Offline);
    EXPECT_FALSE(e.a.connected());
    EXPECT_FALSE(e.a.capture(channels({true, false, false, false})));
    // There is a record to dereference even before the first capture; it just has no channels.
    EXPECT_TRUE(e.a.record()->ch_list.empty());
    // A refused capture starts no job, so no state is announced.
    EXPECT_TRUE(e.states.empty());
}

TEST(Acquisition, CapturesAnnounceStateAndRecord) {
    SimProcess sim({"--points", "1000"});
    Engine e(sim);
    ASSERT_EQ(e.a.state(), State::Idle);
    console::Capture out;

    ASSERT_TRUE(e.a.capture(channels({true, false, true, false})));
    // capture() has set the state by the time it returns, while the job is still under way. That
    // is what makes the next call meet a busy engine.
    EXPECT_EQ(e.a.state(), State::Capturing);
    EXPECT_FALSE(e.a.capture(channels({true, false, false, false}))) << "one job at a time";
    ASSERT_TRUE(e.idle());
    // Exactly one pair: the refused second request leaves no trace here, nor in the record, which
    // has the first request's channels.
    EXPECT_EQ(e.states, (std::vector<State>{State::Capturing, State::Idle}));
    EXPECT_EQ(e.changes, std::vector<Change>{Change::Captured});
    EXPECT_EQ(e.a.record()->ch_list, (std::vector<std::string>{"CH1", "CH3"}));
    ASSERT_NE(e.a.summary(), nullptr);

    // A screen capture: the image, and a record without channels.
    ASSERT_TRUE(e.a.capture({false, {}}));
    ASSERT_TRUE(e.idle());
    EXPECT_EQ(e.changes.back(), Change::Screen);
    ASSERT_TRUE(e.a.im());
    EXPECT_EQ(e.a.im()->size(), QSize(800, 480));
    EXPECT_TRUE(e.a.record()->ch_list.empty());
    EXPECT_TRUE(e.failures.empty());
}

TEST(Acquisition, ContinuousCaptureRunsUntilLeft) {
    SimProcess sim({"--points", "1000"});
    Engine e(sim);
    console::Capture out;
    // Sets the mode only. The first capture still has to be asked for, and would be refused if
    // this call had already started one.
    e.a.startContinuous(channels({true, false, false, false}));
    ASSERT_TRUE(e.a.capture(channels({true, false, false, false})));
    // Three records from a single capture() call: the engine starts the following ones itself.
    ASSERT_TRUE(waitUntil([&] { return e.changes.size() >= 3; }, 60000));
    EXPECT_EQ(e.a.state(), State::Capturing);
    e.a.leaveContinuous();
    ASSERT_TRUE(e.idle());
    EXPECT_EQ(e.a.state(), State::Idle);
    // Being idle is not enough: with the timer stopped as well, nothing is left to fire after the
    // mode is left.
    EXPECT_FALSE(e.a.timer->isActive());
}

TEST(Acquisition, LoadAndSaveAnnounceTheirStates) {
    Engine e("", nullptr);
    // The process id keeps test runs at the same time out of each other's folder.
    const std::string folder = "/tmp/korvane-acq-" + std::to_string(::getpid());
    ASSERT_EQ(makeInstrumentFiles(folder, "--points 1000"), 0);
    console::Capture out;
    ASSERT_TRUE(e.a.load(QString::fromStdString(folder + "/3.0A-Fast-CH1.csv")));
    EXPECT_EQ(e.a.state(), State::Loading);
    ASSERT_TRUE(e.idle());
    // Without a session the engine rests in Offline, not Idle, so the end of a job has to be told
    // by busy() rather than by one fixed state.
    EXPECT_EQ(e.a.state(), State::Offline);
    EXPECT_EQ(e.changes, std::vector<Change>{Change::Loaded});

    ASSERT_TRUE(e.a.save(QString::fromStdString(folder + "/out.h5"), *files::formatById("h5")));
    EXPECT_EQ(e.a.state(), State::Saving);
    ASSERT_TRUE(e.idle());
    EXPECT_TRUE(e.failures.empty());

    // A file that is not a waveform: one message, and nothing drawable.
    ASSERT_TRUE(e.a.load(QString::fromStdString(folder + "/out.h5.txt")) == false);
    // The save wrote out.h5, so this name does not exist. load() refuses it before any job starts:
    // the message and the change are there without waiting.
    ASSERT_EQ(e.failures.size(), 1u);
    EXPECT_NE(e.failures[0].find("file not found"), std::string::npos) << e.failures[0];
    EXPECT_EQ(e.changes.back(), Change::Undrawable);
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Sessions belong to the engine: a save holds the record on show and the
// pinned entries with their labels; an open puts them into another engine's
// history, shows the record and hands on the window's state and references.
TEST(Acquisition, SessionsKeepTheRecordOnShowAndThePinnedEntries) {
    Engine first("", nullptr);
    const std::string folder = "/tmp/korvane-acq-session-" + std::to_string(::getpid());
    ASSERT_EQ(makeInstrumentFiles(folder, "--points 1000"), 0);
    console::Capture out;
    for (const char* name : {"3.0A-Fast-CH1.csv", "3.0A-Fast-CH1CH2.csv"}) {
        ASSERT_TRUE(first.a.load(QString::fromStdString(folder + "/" + name)));
        ASSERT_TRUE(first.idle());
    }
    // History runs from the oldest entry, so this is the CH1 file, while the CH1CH2 file loaded
    // after it is on show. Pin and label go by sequence number, not by position.
    const HistoryEntry& kept = first.a.history().entries().front();
    first.a.setPinned(kept.sequence, true);
    first.a.setLabel(kept.sequence, "glitch at 3 ms");
    const std::string path = folder + "/bench.korvane";
    // The window's state is plain text to the engine and must come back unchanged. The reference
    // carries its name, its path and the record itself.
    ASSERT_TRUE(first.a.saveSession(QString::fromStdString(path), "{\"view\":{}}",
                                    {{"ref.csv", folder + "/ref.csv", kept.record}}));
    EXPECT_EQ(first.a.state(), State::Saving);
    ASSERT_TRUE(first.idle());
    ASSERT_TRUE(first.failures.empty()) << first.failures[0];

    Engine second("", nullptr);
    std::shared_ptr<const OpenedSession> opened;
    QObject::connect(&second.a, &Acquisition::sessionOpened,
                     [&](std::shared_ptr<const OpenedSession> s) { opened = std::move(s); });
    ASSERT_TRUE(second.a.openSession(QString::fromStdString(path)));
    EXPECT_EQ(second.a.state(), State::Loading);
    ASSERT_TRUE(second.idle());
    ASSERT_TRUE(second.failures.empty()) << second.failures[0];
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->session.state, "{\"view\":{}}");
    ASSERT_EQ(opened->session.references.size(), 1u);
    EXPECT_EQ(opened->session.references[0].name, "ref.csv");
    EXPECT_EQ(opened->referenceSummaries.size(), 1u);
    const auto& entries = second.a.history().entries();
    // Two entries: the pinned one and the record that was on show, in their old order.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].pinned);
    EXPECT_EQ(entries[0].label, "glitch at 3 ms");
    // The source is still the file first loaded, not the session it came back from.
    EXPECT_EQ(entries[0].source, folder + "/3.0A-Fast-CH1.csv");
    EXPECT_EQ(entries[0].record->ch_list, std::vector<std::string>{"CH1"});
    EXPECT_TRUE(entries[0].summary);
    EXPECT_FALSE(entries[1].pinned);
    // The same object, not an equal copy: the record on show is the history's last entry.
    EXPECT_EQ(second.a.record(), entries[1].record);
    EXPECT_EQ(second.a.record()->ch_list, first.a.record()->ch_list);
    // One announcement for the whole session, though it restored two entries.
    EXPECT_EQ(second.changes, std::vector<Change>{Change::Loaded});
    EXPECT_FALSE(second.a.viewing());

    // A session that cannot be written or read: one message each, and the record stays.
    ASSERT_TRUE(second.a.saveSession(QString::fromStdString(folder + "/no such folder/x.korvane"), "", {}));
    // The call was accepted although the folder is missing; the error turns up in the job and
    // arrives as a message.
    ASSERT_TRUE(second.idle());
    ASSERT_TRUE(second.a.openSession(QString::fromStdString(folder + "/3.0A-Fast-CH1.csv")));
    ASSERT_TRUE(second.idle());
    ASSERT_EQ(second.failures.size(), 2u);
    // rfind(text, 0) == 0 tests that the message begins with the text.
    EXPECT_EQ(second.failures[0].rfind("Failed to save " + folder + "/no such folder/x.korvane: ", 0), 0u) << second.failures[0];
    EXPECT_NE(second.failures[1].find("3.0A-Fast-CH1.csv"), std::string::npos) << second.failures[1];
    for (const std::string& f : second.failures) EXPECT_EQ(f.find('\n'), std::string::npos) << f;
    EXPECT_EQ(second.a.record(), entries[1].record);
    EXPECT_EQ(second.a.history().size(), 2u);
    std::system(("rm -rf '" + folder + "'").c_str());
}

// The connection breaks off mid-block, in single and in continuous capture,
// by a closed connection or an instrument that is gone; a simulator started
// again on the same port is reconnected to and captured from.
TEST(Acquisition, LostConnectionIsAStateAndReconnectCaptures) {
    struct Case {
        const char* name;
        bool continuous;
        bool killed;  // the simulator process ends mid-block (else --close-after)
    };
    for (const Case& c : {Case{"closed, single", false, false}, Case{"closed, continuous", true, false},
                          Case{"ended, single", false, true}, Case{"ended, continuous", true, true}}) {
        SCOPED_TRACE(c.name);
        // The ended cases slow the transfer with --rate, so that the pause below runs out inside
        // it; in the closed cases the simulator hangs up by itself.
        auto sim = std::make_unique<SimProcess>(
            c.killed ? std::vector<std::string>{"--points", "1000000", "--rate", "2000000"}
                     : std::vector<std::string>{"--points", "1000000", "--close-after", "300000"});
        // Noted now, since the simulator object is gone when the port is needed again.
        const int port = sim->port();
        Engine e(*sim);
        const std::string resource = sim->resource();
        console::Capture out;
        const CaptureKind kind = channels({true, false, false, false});
        if (c.continuous) e.a.startContinuous(kind);
        ASSERT_TRUE(e.a.capture(kind));
        if (c.killed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sim.reset();
        }
        ASSERT_TRUE(e.idle());
        EXPECT_EQ(e.a.state(), State::ConnectionLost);
        EXPECT_EQ(e.a.captured_flag, 0);
        // Matters in the continuous cases: the loss must end the mode too, or the timer would go
        // on with a dead connection.
        EXPECT_FALSE(e.a.timer->isActive());
        ASSERT_EQ(e.failures.size(), 1u);
        EXPECT_EQ(e.failures[0].rfind("Connection to " + resource + " lost: ", 0), 0u) << e.failures[0];
        EXPECT_TRUE(e.changes.empty()) << "the previous record stays";
        EXPECT_FALSE(out.err().empty()) << "the console still says it";

        // Reconnecting while nothing answers says why and stays usable.
        sim.reset();
        // True means the attempt has started; its outcome comes as a state and a message.
        ASSERT_TRUE(e.a.reconnect());
        ASSERT_TRUE(e.idle());
        EXPECT_EQ(e.a.state(), State::ConnectionLost);
        ASSERT_EQ(e.failures.size(), 2u);
        EXPECT_EQ(e.failures[1].rfind("Reconnect to " + resource + " failed: ", 0), 0u) << e.failures[1];

        // The instrument is back on the same port: reconnect, then capture.
        SimProcess again({"--port", std::to_string(port), "--points", "1000"});
        ASSERT_TRUE(e.a.reconnect());
        ASSERT_TRUE(e.idle());
        // Counts successes only: the failed attempt before is not in it.
        EXPECT_EQ(e.reconnects, 1);
        EXPECT_EQ(e.a.state(), State::Idle);
        ASSERT_TRUE(e.a.capture(kind));
        ASSERT_TRUE(e.idle());
        // The only change of the whole case. In the continuous cases it also shows that the mode
        // did not survive the loss, as one request gives one record.
        EXPECT_EQ(e.changes, std::vector<Change>{Change::Captured});
        // 1000 points, not 1000000: the record comes from the new simulator.
        EXPECT_EQ(*e.a.record()->points_num, 1000);
    }
}

}  // namespace
