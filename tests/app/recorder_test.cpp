// The record-to-folder writer: names, sequence, the bounded queue, limits and
// write failures, with a save function the tests control.
#include "driver/recorder.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace recording;

namespace {

// Makes a record of one channel whose only property the tests use is its size: the save functions
// here ignore the codes, while the queue's byte budget depends on how many there are.
std::shared_ptr<const Record> recordOf(std::size_t codes) {
    auto r = std::make_shared<Record>();
    r->ch_list = {"CH1"};
    r->iWave[0].assign(std::vector<std::int16_t>(codes, 7));
    return r;
}

// Writes a small file whose text is the sequence number.
void writeStamp(const Record&, const std::string& path, const Stamp& stamp) {
    std::ofstream(path) << stamp.sequence << "\n";
}

// Sets only the folder and extension. Tests that need a small queue or a limit change the returned
// options before they construct the recorder.
Options options(const TempDir& dir, const char* extension) {
    Options o;
    o.folder = dir.path.string();
    o.extension = extension;
    return o;
}

// Counts milliseconds from the clock's epoch, so at(5) is five milliseconds into 1970. Fixed times
// keep the file names predictable.
Clock::time_point at(long long ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(RecorderNames, SequenceAndUtcTimeWithMilliseconds) {
    // 2026-12-15 10:15:30.123 UTC
    const auto t = at(1797329730123LL);
    EXPECT_EQ(baseName(Stamp{42, t}), "DS000042_20261215T101530.123Z");
    EXPECT_EQ(isoTime(t), "2026-12-15T10:15:30.123Z");
    // Small values check the padding: sequence 1 fills six digits and 5 ms becomes 005.
    EXPECT_EQ(baseName(Stamp{1, at(5)}), "DS000001_19700101T000000.005Z");
}

TEST(RecorderNames, ARecordingContinuesAfterTheHighestSequenceInTheTempDir) {
    TempDir dir;
    // The highest sequence is listed first, so neither the last file nor the file count gives the
    // answer. DS12 has too few digits to count as a recorded name; if it did, the result would be
    // 13 instead of 8.
    for (const char* n : {"DS000007_20260101T000000.000Z.h5", "DS000003_x.csv", "DS12_short.h5", "notes.txt"})
        std::ofstream(dir.path / n) << "x";
    EXPECT_EQ(firstFreeSequence(dir.path.string()), 8);
    // A folder that does not exist is no error: numbering starts at 1.
    EXPECT_EQ(firstFreeSequence((dir.path / "missing").string()), 1);
}

TEST(Recorder, SavesEveryRecordInOrderWithItsSequence) {
    TempDir dir;
    std::vector<Event> events;
    std::mutex m;
    {
        Recorder rec(options(dir, "csv"), writeStamp, [&](const Event& e) {
            // Events may arrive on the recorder's writing thread, so the vector is guarded. The
            // inner block ends the recorder's life before the events are read without the lock.
            std::lock_guard<std::mutex> lock(m);
            events.push_back(e);
        });
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(rec.submit(recordOf(100), at(1000 + i)));
        rec.drain();
        EXPECT_EQ(rec.saved(), 5);
        // Each file holds one digit and a newline, so five files make 5 * 2 = 10 bytes.
        EXPECT_EQ(rec.bytesWritten(), 10u);  // "1\n" .. "5\n"
    }
    const auto names = dir.names();
    ASSERT_EQ(names.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(names[i], baseName(Stamp{i + 1, at(1000 + i)}) + ".csv");
        std::ifstream in(dir.path / names[i]);
        long seq = 0;
        in >> seq;
        EXPECT_EQ(seq, i + 1);
    }
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.back().saved, 5);
}

TEST(Recorder, ASlowWriterMakesCaptureWaitInsteadOfDroppingRecords) {
    TempDir dir;
    std::promise<void> release;
    // A shared future lets each save call wait on the same gate. Once released it stays ready, so
    // one set_value frees the calls that follow too.
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> written{0};
    auto slow = [&](const Record& r, const std::string& p, const Stamp& s) {
        go.wait();
        writeStamp(r, p, s);
        ++written;
    };
    Options opt = options(dir, "csv");
    // Two records fit, the one being written included.
    opt.queueBytes = 2 * Recorder::recordBytes(*recordOf(1000));
    Recorder rec(opt, slow);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(rec.submit(recordOf(1000), at(i)));
    std::atomic<bool> waited{false};
    std::size_t queuedWhenWaiting = 0;
    // The submit runs on a thread of its own because it is expected to block; called directly, it
    // would keep the test from ever reaching the release.
    auto third = std::async(std::launch::async, [&] {
        return rec.submit(recordOf(1000), at(2), [&](std::size_t n) {
            queuedWhenWaiting = n;
            waited = true;
        });
    });
    // The third submit cannot return while the writer is held.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(waited);
    // The callback stores the count before it sets the atomic flag, so a thread that has seen the
    // flag may read the plain count. Both accepted records count, the one held in the save
    // function included.
    EXPECT_EQ(queuedWhenWaiting, 2u);
    release.set_value();
    EXPECT_TRUE(third.get());
    rec.drain();
    EXPECT_EQ(written, 3);
    EXPECT_EQ(dir.names().size(), 3u);
}

TEST(Recorder, AWriteFailureStopsRecordingAndReportsEveryRecordNotSaved) {
    TempDir dir;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    int calls = 0;
    auto failing = [&](const Record& r, const std::string& p, const Stamp& s) {
        go.wait();
        if (++calls == 2) throw std::runtime_error("Failed to save " + p + ": No space left on device");
        writeStamp(r, p, s);
    };
    std::vector<Event> events;
    std::mutex m;
    Recorder rec(options(dir, "h5"), failing, [&](const Event& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
    });
    // The writer is held until all four are queued. Otherwise the second save could fail before
    // the last submit, which would then be refused, and the unsaved count would vary.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rec.submit(recordOf(10), at(i)));
    release.set_value();
    rec.drain();
    EXPECT_TRUE(rec.stopped());
    EXPECT_FALSE(rec.submit(recordOf(10), at(9)));
    ASSERT_TRUE(rec.failure());
    EXPECT_NE(rec.failure()->find("No space left"), std::string::npos);
    // One event for the first record saved and one for the failure; the two records behind it get
    // no events of their own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Event::Failed);
    EXPECT_NE(events[1].path.find("DS000002_"), std::string::npos);
    EXPECT_EQ(events[1].unsaved, 3);  // the failed one and the two behind it
    // The failing call throws before it writes, so only the first record's file exists.
    EXPECT_EQ(dir.names().size(), 1u);
}

TEST(Recorder, LimitsEndRecording) {
    struct Case {
        std::optional<long> records;
        std::optional<std::uint64_t> bytes;
        long expectSaved;
    };
    // At 2 bytes a file, the totals run 2, 4, 6: the 5 byte limit is reached by the third file,
    // which is still saved whole.
    for (const Case& c : {Case{3, std::nullopt, 3}, Case{std::nullopt, 5, 3}}) {
        TempDir dir;
        Options opt = options(dir, "csv");
        opt.maxRecords = c.records;
        opt.maxBytes = c.bytes;
        bool limit = false;
        Recorder rec(opt, writeStamp, [&](const Event& e) { limit = limit || e.kind == Event::LimitReached; });
        long accepted = 0;
        for (int i = 0; i < 10; ++i) {
            if (!rec.submit(recordOf(10), at(i))) break;
            ++accepted;
            // Waiting for each save lets the limit take effect before the next submit, so the
            // accepted count can equal the saved one.
            rec.drain();
        }
        rec.drain();
        EXPECT_EQ(rec.saved(), c.expectSaved);
        EXPECT_EQ(accepted, c.expectSaved);
        EXPECT_TRUE(limit);
        EXPECT_TRUE(rec.stopped());
    }
}

TEST(Recorder, NeverWritesOverAFileThatTookItsName) {
    TempDir dir;
    Recorder rec(options(dir, "csv"), writeStamp);
    // Another program writes the next name after the recorder started.
    std::ofstream(dir.path / (baseName(Stamp{1, at(0)}) + ".csv")) << "theirs";
    // The same time and the first sequence give exactly the name already taken. The record must
    // still be saved, under another name, hence two files at the end.
    ASSERT_TRUE(rec.submit(recordOf(1), at(0)));
    rec.drain();
    std::ifstream theirs(dir.path / (baseName(Stamp{1, at(0)}) + ".csv"));
    std::string text;
    theirs >> text;
    EXPECT_EQ(text, "theirs");
    EXPECT_EQ(dir.names().size(), 2u);
}

// Temporary files a killed recording left (their program no longer runs) go
// when the next recording into the folder starts, once nothing has changed
// them for a minute; other programs' files, ours still being written and
// anything that only looks like one stay.
TEST(Recorder, TheNextRecordingRemovesOnlyStaleTemporaryFilesOfOurs) {
    TempDir dir;
    // A child that has exited and been waited for gives a process id that no longer runs. It
    // leaves with _exit so that the test program's exit handlers and buffered output are not run
    // twice.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // The parent serves as a running program other than this one. As process 1, the test may have
    // a parent id of 0, which names no process, so it uses its own.
    const std::string dead = std::to_string(ended), alive = std::to_string(::getpid() == 1 ? 1 : ::getppid());
    const std::string ours = "." + baseName(Stamp{3, at(0)});
    struct Case {
        std::string name;
        bool old, removed;
    } cases[] = {
        {ours + ".h5." + dead + "-0.tmp", true, true},
        {ours + ".wav." + dead + "-12.tmp", true, true},
        {ours + ".sr." + dead + "-0.tmp", false, false},     // changed within the minute
        {ours + ".h5." + alive + "-0.tmp", true, false},     // its program still runs
        {".notes.csv." + dead + "-0.tmp", true, false},      // not a recorded file's
        {".DS3_x.h5." + dead + "-0.tmp", true, false},
        {ours + ".h5." + dead + "-0.tmp.keep", true, false},
        {ours + ".h5", true, false},
    };
    for (const Case& c : cases) {
        std::ofstream(dir.path / c.name) << "half a file";
        // Five minutes back is well past the one minute of quiet a file needs before it counts as
        // stale.
        if (c.old) fs::last_write_time(dir.path / c.name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    }
    fs::create_directory(dir.path / (ours + ".csv." + dead + "-1.tmp"));
    { Recorder rec(options(dir, "h5"), writeStamp); }
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir.path / (ours + ".csv." + dead + "-1.tmp")));
}
