// The decode scheduling without widgets, on a GPS module's UART capture from
// tests/captures: chunks arrive in order and make up what a decode on the
// calling thread gives, a newer decode drops the older one's results, a cancel
// hands nothing back, Stop ends early keeping what was decoded, a failure
// arrives as one line; and when decodes start: once asked for, on every
// record while on, and on turning on for a record that waited.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/decode_jobs.h"
#include "driver/console.h"
#include "files/formats.h"
#include "support/core_app.h"
#include "support/event_wait.h"

namespace {

std::shared_ptr<const Record> capture(const std::string& name) {
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    auto record = std::make_shared<Record>();
    EXPECT_GT(files::load(std::string(source ? source : "..") + "/tests/captures/" + name, *record), -1) << name;
    return record;
}

// The GPS module's sentences on its TX line, in chunks of `chunk` samples.
decode::Request uart(std::size_t chunk, std::vector<std::string> classes = {}) {
    decode::Request q;
    q.stack = decode::parseStack("uart:baudrate=9600");
    q.channels.emplace_back("rx", decode::Line::logicChannel(0));
    q.classes = std::move(classes);
    q.chunk = chunk;
    return q;
}

// The same decode on this thread, for comparison.
std::vector<decode::Annotation> decodedHere(const Record& record, const decode::Request& q) {
    std::vector<decode::Annotation> out;
    decode::Callbacks cb;
    cb.annotation = [&](const decode::Annotation& a) { out.push_back(a); };
    std::atomic<bool> stop{false};
    decode::run(record, q, cb, stop);
    return out;
}

std::string summary(const std::vector<decode::Annotation>& all) {
    std::string out;
    for (const auto& a : all) out += std::to_string(a.first) + a.cls + (a.texts.empty() ? "" : a.texts.front()) + ";";
    return out;
}

// What the jobs handed back, in the order they came.
struct Seen {
    explicit Seen(DecodeJobs& jobs) {
        QObject::connect(&jobs, &DecodeJobs::received,
                         [this](std::vector<decode::Annotation> batch, std::uint64_t done, std::uint64_t total) {
                             ++chunks;
                             if (done < lastDone || done > total) ordered = false;
                             lastDone = done;
                             annotations.insert(annotations.end(), batch.begin(), batch.end());
                         });
        QObject::connect(&jobs, &DecodeJobs::ended, [this](std::vector<decode::Annotation> batch, bool s, const QString& f) {
            ++ends;
            stopped = s;
            failure = f;
            annotations.insert(annotations.end(), batch.begin(), batch.end());
        });
    }
    void clear() { *this = Seen(); }
    std::vector<decode::Annotation> annotations;
    int chunks = 0, ends = 0;
    std::uint64_t lastDone = 0;
    bool ordered = true, stopped = false;
    QString failure;

private:
    Seen() = default;
};

// Lets whatever the pool still does reach the event loop (it must bring nothing).
void settle(DecodeJobs& jobs) {
    QThreadPool::globalInstance()->waitForDone(10000);
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(jobs.running());
}

class DecodeJobsTest : public ::testing::Test {
protected:
    console::Capture quiet;
    std::shared_ptr<const Record> gps = capture("mtk3339_8n1_9600.sr");
};

TEST_F(DecodeJobsTest, ChunksArriveInOrderAndMakeUpTheWholeDecode) {
    const std::vector<decode::Annotation> whole = decodedHere(*gps, uart(1000));
    ASSERT_GT(whole.size(), 1000u);

    DecodeJobs jobs;
    Seen seen(jobs);
    jobs.start(gps, uart(1000));
    EXPECT_TRUE(jobs.running());
    ASSERT_TRUE(waitUntil([&] { return seen.ends == 1; }));
    EXPECT_FALSE(jobs.running());
    EXPECT_GT(seen.chunks, 10);
    EXPECT_TRUE(seen.ordered);
    EXPECT_EQ(seen.lastDone, gps->logic.samples);
    EXPECT_FALSE(seen.stopped);
    EXPECT_EQ(seen.failure, QString());
    EXPECT_EQ(summary(seen.annotations), summary(whole));
    settle(jobs);
    EXPECT_EQ(seen.ends, 1);
}

TEST_F(DecodeJobsTest, ANewerDecodeDropsTheOlderOnesResults) {
    DecodeJobs jobs;
    Seen seen(jobs);
    jobs.start(gps, uart(200));
    ASSERT_TRUE(waitUntil([&] { return seen.chunks > 0; }));
    // The data bytes alone this time: whatever the first decode still sends is dropped.
    seen.clear();
    jobs.start(gps, uart(200, {"rx-data"}));
    ASSERT_TRUE(waitUntil([&] { return seen.ends == 1; }));
    settle(jobs);
    EXPECT_EQ(seen.ends, 1);
    ASSERT_FALSE(seen.annotations.empty());
    std::size_t others = 0;
    for (const auto& a : seen.annotations) others += a.cls != "rx-data";
    EXPECT_EQ(others, 0u);
    EXPECT_FALSE(seen.stopped);
    EXPECT_TRUE(seen.ordered);
    // All of the second decode, from the start, and nothing else.
    EXPECT_EQ(summary(seen.annotations), summary(decodedHere(*gps, uart(200, {"rx-data"}))));
}

TEST_F(DecodeJobsTest, ACancelHandsNothingBackAndStopKeepsWhatWasDecoded) {
    DecodeJobs jobs;
    Seen seen(jobs);
    jobs.start(gps, uart(200));
    ASSERT_TRUE(waitUntil([&] { return seen.chunks > 0; }));
    jobs.cancel();
    EXPECT_FALSE(jobs.running());
    const int chunks = seen.chunks;
    settle(jobs);
    EXPECT_EQ(seen.chunks, chunks);
    EXPECT_EQ(seen.ends, 0);

    // Stop: the end comes, stopped, with the chunks decoded until then.
    seen.clear();
    jobs.start(gps, uart(200));
    ASSERT_TRUE(waitUntil([&] { return seen.chunks > 0; }));
    jobs.stop();
    ASSERT_TRUE(waitUntil([&] { return seen.ends == 1; }));
    EXPECT_TRUE(seen.stopped);
    EXPECT_LT(seen.lastDone, gps->logic.samples);
    settle(jobs);
    EXPECT_EQ(seen.ends, 1);

    // Dropped with the jobs: nothing reaches what listened.
    {
        auto gone = std::make_unique<DecodeJobs>();
        int heard = 0;
        QObject::connect(gone.get(), &DecodeJobs::received, [&] { ++heard; });
        QObject::connect(gone.get(), &DecodeJobs::ended, [&] { ++heard; });
        gone->start(gps, uart(200));
        gone.reset();
        QThreadPool::globalInstance()->waitForDone(10000);
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(heard, 0);
    }
}

TEST_F(DecodeJobsTest, AFailureArrivesAsOneLine) {
    // An analog channel held at one level has no two levels to tell apart.
    auto flat = std::make_shared<Record>(*capture("RTC.sr"));
    flat->iWave[0].assign(std::vector<std::int16_t>(flat->iWave[0].size(), 0));
    decode::Request q;
    q.stack = decode::parseStack("i2c");
    q.channels = {{"sda", 0}, {"scl", 1}};
    DecodeJobs jobs;
    Seen seen(jobs);
    jobs.start(flat, q);
    ASSERT_TRUE(waitUntil([&] { return seen.ends == 1; }));
    EXPECT_NE(seen.failure.indexOf("has no two levels"), -1) << seen.failure.toStdString();
    EXPECT_FALSE(seen.failure.contains('\n'));
    EXPECT_TRUE(seen.annotations.empty());

    EXPECT_EQ(DecodeJobs::oneLine("uart: stop bit missing\n  at 0.25 s\r\n\nframe dropped\n"),
              "uart: stop bit missing at 0.25 s frame dropped");
    EXPECT_EQ(DecodeJobs::oneLine("one line"), "one line");
}

TEST_F(DecodeJobsTest, TheDecoderListLoadsOnce) {
    DecodeJobs jobs;
    int loaded = 0;
    const std::vector<decode::DecoderInfo>* list = nullptr;
    QObject::connect(&jobs, &DecodeJobs::catalogueLoaded, [&](const std::vector<decode::DecoderInfo>* all, const QString& failure) {
        ++loaded;
        list = all;
        EXPECT_EQ(failure, QString());
    });
    jobs.loadCatalogue();
    jobs.loadCatalogue();  // while it loads: nothing more
    EXPECT_TRUE(jobs.loading());
    ASSERT_TRUE(waitUntil([&] { return loaded == 1; }));
    EXPECT_FALSE(jobs.loading());
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->empty());
}

// Once asked for, every record is decoded while decoding is on; one that
// came while it was off, or whose decode turning it off cut short, is
// decoded when it is on again; what cannot start says why and changes nothing.
TEST_F(DecodeJobsTest, WhenDecodesStart) {
    DecodeJobs jobs;
    Seen seen(jobs);
    int starts = 0;
    QString refusal;
    QObject::connect(&jobs, &DecodeJobs::starting, [&](const decode::Request&) { ++starts; });
    QObject::connect(&jobs, &DecodeJobs::refused, [&](const QString& why) { refusal = why; });
    bool refuse = false;
    jobs.requestFor = [&](const Record&) {
        if (refuse) throw decode::InvalidRequest("uart reads no channel: pick the record's channel for rx, tx");
        return uart(2000);
    };
    auto ended = [&](int n) { return waitUntil([&] { return seen.ends == n && !jobs.running(); }); };

    // Not asked for yet: a record and turning on decode nothing.
    jobs.setRecord(gps);
    jobs.setOn();
    ASSERT_TRUE(waitUntil([&] { return !jobs.loading(); }));
    EXPECT_EQ(starts, 0);
    // Asked for before the decoders are there: said, and the next record
    // waits for them.
    {
        DecodeJobs early;
        int earlyStarts = 0;
        QObject::connect(&early, &DecodeJobs::starting, [&](const decode::Request&) { ++earlyStarts; });
        QObject::connect(&early, &DecodeJobs::refused, [&](const QString& why) { refusal = why; });
        early.requestFor = jobs.requestFor;
        early.ask();
        EXPECT_EQ(refusal, "The decoders are still loading.");
        early.setRecord(gps);
        EXPECT_EQ(earlyStarts, 0);
        early.setOn();
        ASSERT_TRUE(waitUntil([&] { return earlyStarts == 1; }));
    }

    jobs.ask();
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(ended(1));
    jobs.setRecord(std::make_shared<Record>(*gps));
    EXPECT_EQ(starts, 2);
    ASSERT_TRUE(ended(2));

    jobs.setOff(false);
    jobs.setRecord(gps);
    EXPECT_EQ(starts, 2);
    jobs.setOn();
    EXPECT_EQ(starts, 3);
    ASSERT_TRUE(ended(3));

    // Cut short by turning it off: nothing of it arrives, and it runs again once on.
    jobs.setRecord(gps);
    EXPECT_EQ(starts, 4);
    jobs.setOff(true);
    settle(jobs);
    EXPECT_EQ(seen.ends, 3);
    jobs.setOn();
    EXPECT_EQ(starts, 5);
    ASSERT_TRUE(ended(4));

    // Refused: said, and the running decode goes on to its end.
    jobs.setRecord(gps);
    EXPECT_EQ(starts, 6);
    refuse = true;
    jobs.decodeNow();
    EXPECT_EQ(refusal.toStdString(), "uart reads no channel: pick the record's channel for rx, tx");
    EXPECT_EQ(starts, 6);
    ASSERT_TRUE(ended(5));
    EXPECT_EQ(seen.failure, QString());
    jobs.setRecord(nullptr);
    jobs.ask();
    EXPECT_EQ(refusal, "No record to decode: capture or load one first.");
    EXPECT_EQ(starts, 6);
}

}  // namespace
