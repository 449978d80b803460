// The history of records: its budget (oldest unpinned first, pinned and the
// record viewed kept), the engine's sequence and order under continuous
// capture, choosing an entry, which hands it to the views through the one
// record signal, and the export of the pinned ones. No widgets.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "analysis/history.h"
#include "analysis/summary.h"
#include "driver/console.h"
#include "driver/recorder.h"
#include "files/formats.h"
#include "files/hdf5file.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "driver/visa/session.h"
#include "support/event_wait.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

// Named: the area's files share a unity batch.
namespace history_test {

using Change = Acquisition::Change;

// A one-channel record of n 16-bit codes, its first code `mark` to tell it apart.
std::shared_ptr<const Record> record(std::size_t n, std::int16_t mark = 0) {
    auto r = std::make_shared<Record>();
    r->setDataWidth(0);
    r->ch_list = {"CH1"};
    r->dt[0] = 1e-6;
    r->vdiv[0] = 1;
    // The History tests know a record by its first code and its size. Records of equal n cost the
    // same bytes, so budgets there can be written as multiples of one record.
    r->points_num = static_cast<long long>(n);
    r->info[0] = {"Vertical Scale,1.000E+00"};
    std::vector<std::int16_t> codes(n, 0);
    // With n of 0 there is no first code to mark, and indexing the empty vector would be
    // undefined.
    if (n > 0) codes[0] = mark;
    r->iWave[0].assign(std::move(codes));
    return r;
}

// Wraps a record as the history takes it. The sequence is left alone because the history numbers
// entries as they are added: the first gets 1, the next 2.
HistoryEntry entry(std::shared_ptr<const Record> r) {
    HistoryEntry e;
    e.record = std::move(r);
    e.source = "test";
    return e;
}

// Lists the kept numbers in the history's own order, so one comparison checks both which entries
// survived and how they are ordered.
std::vector<long> sequences(const History& h) {
    std::vector<long> out;
    for (const auto& e : h.entries()) out.push_back(e.sequence);
    return out;
}

TEST(History, DropsTheOldestUnpinnedFirstAndStaysWithinTheBudgetPlusOneRecord) {
    const std::size_t one = History::bytesOf(*record(1000), nullptr);
    // Ten and a half records: ten fit and an eleventh goes over. The half keeps the expected
    // counts away from the exact limit.
    History h(10 * one + one / 2);
    std::size_t droppedCount = 0;
    for (int i = 1; i <= 40; ++i) {
        // add() returns the entries it dropped to make room, so their number can be checked
        // against what is left.
        droppedCount += h.add(entry(record(1000))).size();
        // The loop counter equals the entry's sequence. Both pins are set before the eleventh
        // record arrives, while nothing has been dropped yet.
        if (i == 3 || i == 7) h.setPinned(i, true);
        EXPECT_LE(h.bytes(), h.budget() + one) << "after record " << i;
    }
    // Pinned 3 and 7 stay; the unpinned ones kept are the newest.
    EXPECT_EQ(sequences(h), (std::vector<long>{3, 7, 33, 34, 35, 36, 37, 38, 39, 40}));
    // 40 added less the 10 still held.
    EXPECT_EQ(droppedCount, 30u);
    // The total the history reports must equal a fresh sum over its entries, so both adding and
    // dropping have to keep it up to date.
    std::size_t sum = 0;
    for (const auto& e : h.entries()) sum += e.bytes;
    EXPECT_EQ(h.bytes(), sum);

    // A smaller budget drops more, never the pinned ones nor the newest.
    h.setBudget(one);
    // The two pinned entries alone already exceed a budget of one record, yet 40 stays as the
    // newest. Keeping these goes before the budget.
    EXPECT_EQ(sequences(h), (std::vector<long>{3, 7, 40}));
    h.setBudget(0);
    EXPECT_EQ(sequences(h), (std::vector<long>{3, 7, 40}));
}

TEST(History, KeepsTheEntryViewedAndNumbersNeverRepeat) {
    const std::size_t one = History::bytesOf(*record(100), nullptr);
    // Room for one record and a half, so a second record is already over the budget.
    History h(one + one / 2);
    h.add(entry(record(100)));
    // Marks entry 1 as the one viewed. It is the only entry, so nothing is dropped and the
    // returned list is empty.
    EXPECT_TRUE(h.hold(1).empty());
    // Adds 2 to 8. Each new one pushes out the one before it, as entry 1 is held and the newest is
    // kept, which leaves 1 and 8.
    for (int i = 0; i < 7; ++i) h.add(entry(record(100)));
    EXPECT_EQ(sequences(h), (std::vector<long>{1, 8}));
    // Letting go of the hold applies the budget at once: two records against one and a half, so
    // entry 1 is dropped and returned.
    EXPECT_EQ(h.hold(std::nullopt).size(), 1u) << "left, it rolls off";
    EXPECT_EQ(sequences(h), (std::vector<long>{8}));
    // Looking up or labelling a number that has been dropped fails quietly; it does not reach the
    // entry now in its place.
    EXPECT_FALSE(h.indexOf(1));
    EXPECT_FALSE(h.setLabel(1, "gone"));
    EXPECT_TRUE(h.setLabel(8, "register 0x3f"));
    EXPECT_EQ(h.find(8)->label, "register 0x3f");
    // Entry 8 gives way and the new one gets 9, although only one entry was held. Numbers go on
    // from the last given, not from the count.
    h.add(entry(record(100)));
    EXPECT_EQ(sequences(h), (std::vector<long>{9}));
}

TEST(History, DefaultBudgetIsAQuarterOfMemoryAtMostWhatIsFree) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    struct Case {
        std::optional<std::uint64_t> available;
        std::uint64_t expected;
    };
    // The machine has 16 GiB, so a quarter is 4 GiB. With the free memory unknown or 64 GiB the
    // quarter stands; with 1 GiB free, that is the limit.
    for (const Case& c : {Case{std::nullopt, 4 * gib}, Case{64 * gib, 4 * gib}, Case{gib, gib}}) {
        memory::Limits limits;
        limits.available = c.available;
        EXPECT_EQ(History::defaultBudget(limits, 16 * gib), c.expected);
    }
    EXPECT_GT(History::defaultBudget(), 0u);
}

TEST(History, KeepingARecordCostsNoCopyAndCountsItsSummary) {
    const auto r = record(100000);
    const auto s = std::make_shared<const analysis::Summary>(analysis::summarize(*r, 1));
    History h;
    HistoryEntry e = entry(r);
    e.summary = s;
    h.add(std::move(e));
    // Compares addresses: the history shares the caller's record, so keeping it adds no second set
    // of codes.
    EXPECT_EQ(h.entries().back().record.get(), r.get());
    // bytesOf with a null summary counts the record alone, so the summary's own bytes must come on
    // top.
    EXPECT_EQ(h.bytes(), History::bytesOf(*r, nullptr) + s->bytes());
    EXPECT_EQ(h.entries().back().header()[0], r->info[0]);
}

// The engine with every record it announces written down.
struct Engine {
    // The signals are connected here, before a test can call the engine, so the counts start from
    // nothing. The lambdas hold this, so an Engine must stay at its address; the QObject inside it
    // already rules out copying.
    Engine(const std::string& resource, std::unique_ptr<visa::Session> session)
        : a(resource, std::move(session), HostFacts{true, "bench", "6.1.0"}) {
        // Replaces the driver's sleep with one that returns at once, so its pauses cost the tests
        // no time.
        a.driver().sleep = [](double) {};
        QObject::connect(&a, &Acquisition::recordChanged,
                         [this](std::shared_ptr<const Record> r, std::shared_ptr<const analysis::Summary>,
                                Change c) { shown.push_back({std::move(r), c}); });
        QObject::connect(&a, &Acquisition::viewingChanged, [this] { ++viewingChanges; });
    }
    struct Shown {
        std::shared_ptr<const Record> record;
        Change change;
    };
    Acquisition a;
    std::vector<Shown> shown;
    int viewingChanges = 0;
};

TEST(History, ChoosingAnEntryShowsItThroughTheRecordSignal) {
    Engine e("", nullptr);
    std::vector<std::shared_ptr<const Record>> records;
    // Code i marks the record with sequence i, so records[k] is entry k + 1 in the checks below.
    for (std::int16_t i = 1; i <= 4; ++i) {
        records.push_back(record(50, i));
        e.a.setRecord(records.back());
    }
    ASSERT_EQ(e.a.history().size(), 4u);
    EXPECT_EQ(e.a.history().entries()[0].kind, HistoryEntry::Source::File);
    ASSERT_EQ(e.shown.size(), 4u);
    EXPECT_FALSE(e.a.viewing());

    // choose() takes a sequence number, not an index: entry 2 is records[1].
    ASSERT_TRUE(e.a.choose(2));
    ASSERT_EQ(e.shown.size(), 5u);
    EXPECT_EQ(e.shown.back().record, records[1]) << "the record itself, not a copy";
    EXPECT_EQ(e.shown.back().change, Change::Loaded);
    EXPECT_EQ(e.a.record(), records[1]);
    EXPECT_EQ(e.a.viewing(), 2);
    EXPECT_EQ(e.viewingChanges, 1);

    // Stepping: older to the first, no further; newer again.
    EXPECT_TRUE(e.a.step(-1));
    EXPECT_EQ(e.a.record(), records[0]);
    // At the oldest entry a step back returns false and the entry on show stays, which the step
    // forward to 2 then confirms.
    EXPECT_FALSE(e.a.step(-1));
    EXPECT_TRUE(e.a.step(+1));
    EXPECT_EQ(e.a.viewing(), 2);
    // A number that was never given is refused.
    EXPECT_FALSE(e.a.choose(99));

    // Back to live: the newest again.
    e.a.live();
    EXPECT_FALSE(e.a.viewing());
    EXPECT_EQ(e.a.record(), records[3]);
    EXPECT_EQ(e.shown.back().record, records[3]);
    // From live, one step back is the one before the newest.
    EXPECT_TRUE(e.a.step(-1));
    EXPECT_EQ(e.a.viewing(), 3);
    // A new record (as a load gives) ends the viewing and is shown.
    const auto loaded = record(50, 9);
    e.a.setRecord(loaded);
    EXPECT_FALSE(e.a.viewing());
    EXPECT_EQ(e.a.record(), loaded);
    EXPECT_EQ(e.a.history().entries().back().record, loaded);
}

TEST(History, PinnedRecordsExportTogetherWithTheirLabelsAndAnIndex) {
    Engine e("", nullptr);
    console::Capture out;
    for (std::int16_t i = 1; i <= 3; ++i) e.a.setRecord(record(500, i));
    const files::Format& h5 = *files::formatById("h5");
    EXPECT_FALSE(e.a.exportPinned("/tmp", h5)) << "nothing pinned";
    e.a.setPinned(1, true);
    e.a.setLabel(1, "register 0x3f = 0x80");
    e.a.setPinned(3, true);
    // Holds a comma and quotes, so the index has to quote this field, while the label of entry 1
    // needs no quoting.
    e.a.setLabel(3, "after \"reset\", twice");
    TempDir dir;
    QString outcome;
    QObject::connect(&e.a, &Acquisition::outcome, [&](const QString& t) { outcome = t; });
    ASSERT_TRUE(e.a.exportPinned(QString::fromStdString(dir.path.string()), h5));
    // exportPinned() returns before the files are written, so the folder and the outcome are read
    // only once the engine is idle. The wait gives up after 60 s.
    ASSERT_TRUE(waitUntil([&] { return !e.a.busy(); }, 60000));
    EXPECT_EQ(outcome.toStdString(), "Exported 2 pinned records to " + dir.path.string());

    const std::vector<std::string> names = dir.names();
    // Two pinned records and the index. The checks below rely on the order of the names: names[0]
    // belongs to entry 1 and names[1] to entry 3.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "index.csv");
    const std::string index = readAll(dir.file("index.csv"));
    // Cuts the first line with its line end, so the CRLF is checked too.
    EXPECT_EQ(index.substr(0, index.find('\n') + 1), "file,sequence,time,source,label\r\n");
    EXPECT_NE(index.find(names[0] + ",1,"), std::string::npos) << index;
    EXPECT_NE(index.find(",register 0x3f = 0x80\r\n"), std::string::npos) << index;
    // In CSV a field with commas or quotes is enclosed in quotes and each quote inside is doubled.
    EXPECT_NE(index.find(",\"after \"\"reset\"\", twice\"\r\n"), std::string::npos) << index;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(names[static_cast<std::size_t>(k)]);
        EXPECT_TRUE(recording::stampOf(names[static_cast<std::size_t>(k)])) << "named as Record to folder names them";
        Record back;
        EXPECT_EQ(hdf5file::read(dir.file(names[static_cast<std::size_t>(k)]), back), 1);
        // The first code is the mark given above, so the files hold records 1 and 3 and the
        // unpinned 2 was left out.
        EXPECT_EQ(back.iWave[0][0], k == 0 ? 1 : 3);
    }
    EXPECT_NE(readAll(dir.file(names[0])).find("register 0x3f = 0x80"), std::string::npos) << "the label attribute";
}

std::unique_ptr<visa::Session> open(const std::string& resource) {
    visa::ResourceManager manager;
    return openSession(&manager, resource, kDefaultBaudRate);
}

TEST(History, ContinuousCaptureFillsItInOrderWhileAnEntryIsViewed) {
    SimProcess sim({"--points", "1000"});
    Engine e(sim.resource(), open(sim.resource()));
    console::Capture out;
    const std::string name = e.a.driver().model + " at " + sim.resource();
    // The four flags select CH1 and CH2, the channel list each entry is checked for at the end.
    e.a.startContinuous({true, {true, true, false, false}});
    ASSERT_TRUE(waitUntil([&] { return e.a.history().size() >= 3; }, 60000));

    // Viewing the first: captures go on into the history but leave it on show.
    const std::shared_ptr<const Record> first = e.a.history().entries()[0].record;
    ASSERT_TRUE(e.a.choose(1));
    // Counted after choose(), so the announcement made by the choice itself is included and a
    // later one would show as a difference.
    const std::size_t shownAtChoice = e.shown.size();
    const std::size_t heldAtChoice = e.a.history().size();
    ASSERT_TRUE(waitUntil([&] { return e.a.history().size() >= heldAtChoice + 3; }, 60000));
    EXPECT_EQ(e.a.record(), first);
    EXPECT_EQ(e.shown.size(), shownAtChoice) << "nothing replaced the record viewed";
    // Capturing has to end before the entries are walked by reference below, or the list could
    // grow meanwhile.
    e.a.leaveContinuous();
    ASSERT_TRUE(waitUntil([&] { return !e.a.busy(); }, 60000));

    const auto& entries = e.a.history().entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // Sequences run from 1 without a gap: nothing was dropped and no capture was lost while
        // entry 1 was on show.
        EXPECT_EQ(entries[i].sequence, static_cast<long>(i) + 1);
        if (i > 0) {
            // Equal times are allowed, as two captures may fall on one tick of the clock.
            EXPECT_LE(entries[i - 1].arrived, entries[i].arrived);
        }
        EXPECT_EQ(entries[i].kind, HistoryEntry::Source::Instrument);
        EXPECT_EQ(entries[i].source, name);
        EXPECT_EQ(entries[i].record->ch_list, (std::vector<std::string>{"CH1", "CH2"}));
        EXPECT_FALSE(entries[i].header()[0].empty());
        EXPECT_NE(entries[i].summary, nullptr);
    }
    e.a.live();
    EXPECT_EQ(e.a.record(), entries.back().record);
    // An entry shown again keeps its origin: a captured one is announced as Captured, where the
    // file record chosen in the test above came as Loaded.
    EXPECT_EQ(e.shown.back().change, Change::Captured);
}

}  // namespace history_test
