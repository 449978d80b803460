// The window's Search panel: its hits are the search engine's, Next / Previous
// and a click on the list zoom the plot to a hit, the hits are marked on the
// plot and on the overview strip, every new record is searched again; and continuous capture with "Stop
// when found" stops on the record the simulator put a glitch in, zoomed to it.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QTemporaryDir>
#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <qcustomplot.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "app/main_window.h"
#include "app/panels/folder_recording.h"
#include "app/panels/overview_strip.h"
#include "app/panels/search_panel.h"
#include "render/hit_marks.h"
#include "driver/console.h"
#include "driver/recorder.h"
#include "support/qt_app.h"
#include "support/sim_process.h"
#include "support/offline_window.h"
#include "support/sim_window.h"
#include "support/window_idle.h"

namespace search_window {

constexpr double kSampleDt = 1e-9;

// A clock of +-1 V (100 codes a volt), 400 samples a period, with glitches of
// 3 samples at the given places (inside high or low halves).
std::shared_ptr<const Record> clockWithGlitches(std::size_t n, const std::vector<std::size_t>& glitches) {
    std::vector<std::int16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) codes[i] = (i % 400) < 200 ? -100 : 100;
    for (std::size_t g : glitches)
        for (std::size_t i = g; i < g + 3 && i < n; ++i) codes[i] = static_cast<std::int16_t>(-codes[i]);
    auto r = std::make_shared<Record>();
    r->ch_list = {"CH1"};
    r->points_num = static_cast<long long>(n);
    r->steps_per_vdiv = 100;
    r->vdiv[0] = 1.0;
    r->dt[0] = kSampleDt;
    r->vunit[0] = "V";
    r->iWave[0].assign(std::move(codes));
    return r;
}

struct SearchWindow : ::testing::Test {
    void SetUp() override {
        qapp();
        w = std::make_unique<Window>("", nullptr, HostFacts{true, "bench", "6.1"});
        w->resize(1280, 800);
        w->show();
        w->searchDock->toggleViewAction()->trigger();
        ASSERT_TRUE(w->searchDock->isVisible());
        panel = w->searchPanel;
        panel->conditionBox->setCurrentIndex(panel->conditionBox->findData(QString("glitch")));
        panel->argumentBox->setCurrentText("<10ns");
        panel->levelEdit->setText("0");
        panel->levelEdit->textEdited("0");
    }
    bool settled() {
        return waitUntil([&] { return !panel->busy(); }, 30000);
    }
    std::unique_ptr<Window> w;
    SearchPanel* panel = nullptr;
};

}  // namespace search_window

using namespace search_window;

TEST_F(SearchWindow, HitsAreTheEnginesAndNextGoesToEach) {
    const auto record = clockWithGlitches(40000, {1050, 5230, 20100, 39250});
    w->acquisition->setRecord(record);
    ASSERT_TRUE(settled());
    analysis::search::Condition c = analysis::search::conditionFrom(*analysis::search::conditionNamed("glitch"), "<10ns");
    c.level = 0.0;
    const auto expected = analysis::search::find(*record, 0, c);
    ASSERT_EQ(panel->hits().size(), 4u);
    ASSERT_EQ(panel->hits().size(), expected.hits.size());
    EXPECT_EQ(panel->countLabel->text().toStdString(), "4 hits");
    EXPECT_EQ(panel->hitList->rowCount(), 4);
    EXPECT_EQ(panel->hitList->item(0, 2)->text().toStdString(), "negative");  // 1050 lies in a high half
    EXPECT_EQ(panel->hitList->item(1, 2)->text().toStdString(), "positive");
    EXPECT_EQ(panel->hitList->item(1, 3)->text().toStdString(), "3.000 ns");

    // The marks: four bands at Home, each apart.
    w->canvas->replot();
    const plot::HitMarks* found = panel->marks();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bands().size(), 4u);
    // And on the overview strip, the same spans.
    ASSERT_EQ(w->overview->marks().size(), 4u);
    EXPECT_EQ(w->overview->marks()[2].first, panel->hits()[2].start);

    // Next from Home starts at the hit after the view's middle, then goes on; Previous goes back.
    for (std::size_t want : {2u, 3u, 0u}) {
        panel->nextBtn->click();
        ASSERT_EQ(panel->current(), want);
        const QCPRange view = w->canvas->xAxis->range();
        const auto& h = panel->hits()[want];
        EXPECT_LE(view.lower, h.start);
        EXPECT_GE(view.upper, h.end);
        EXPECT_LT(view.size(), 1e-6);
    }
    panel->previousBtn->click();
    EXPECT_EQ(panel->current(), 3u);
    EXPECT_EQ(panel->countLabel->text().toStdString(), "Hit 4 of 4");
    // The key does what the button does.
    QTest::keyClick(w.get(), Qt::Key_F3);
    EXPECT_EQ(panel->current(), 0u);
    // A click on the list zooms there.
    panel->hitList->cellClicked(1, 0);
    EXPECT_EQ(panel->current(), 1u);
    EXPECT_NEAR(w->canvas->xAxis->range().center(), (panel->hits()[1].start + panel->hits()[1].end) / 2, 1e-12);
    ASSERT_EQ(found->bands().size(), 1u);  // zoomed in: the current one alone
    EXPECT_TRUE(found->bands()[0].current);
}

TEST_F(SearchWindow, EveryNewRecordAndEveryChangeIsSearchedAgain) {
    w->acquisition->setRecord(clockWithGlitches(20000, {1050}));
    ASSERT_TRUE(settled());
    EXPECT_EQ(panel->hits().size(), 1u);
    w->acquisition->setRecord(clockWithGlitches(20000, {1050, 7100, 9050}));
    ASSERT_TRUE(settled());
    EXPECT_EQ(panel->hits().size(), 3u);
    // A wider width finds the clock's own halves as well.
    panel->argumentBox->setCurrentText("<300ns");
    ASSERT_TRUE(settled());
    EXPECT_GT(panel->hits().size(), 90u);
    // A condition that cannot be searched says why and shows nothing.
    panel->argumentBox->setCurrentText("<soon");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(panel->hits().empty());
    EXPECT_TRUE(panel->countLabel->text().contains("takes a time"));
    // A record's search overtaken by no record (a screen image): the hits of
    // the record before never show.
    panel->argumentBox->setCurrentText("<10ns");
    ASSERT_TRUE(settled());
    panel->setRecord(clockWithGlitches(20000, {1050, 7100}));
    panel->setRecord(nullptr);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(panel->hits().empty());
    EXPECT_EQ(panel->countLabel->text(), "No record");
    // Closed, the panel does no work and the marks go.
    w->searchDock->toggleViewAction()->trigger();
    EXPECT_FALSE(panel->active());
    EXPECT_TRUE(w->overview->marks().empty());
    w->acquisition->setRecord(clockWithGlitches(20000, {}));
    EXPECT_FALSE(panel->busy());
}

// One glitch in 50 records on average: continuous capture stops on the record
// the simulator put the first one in, that record on show zoomed to it.
// A record of logic channels alone (another instrument's sigrok file: SCL, SDA,
// D2..D7): the panel offers them and searches the record shown.
TEST(SearchLogic, ALogicRecordOffersItsChannelsAndIsSearched) {
    OfflineWindow o;
    Window& w = *o.window;
    w.show();
    w.searchDock->toggleViewAction()->trigger();
    SearchPanel* panel = w.searchPanel;
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    o.load(QString(source ? source : "..") + "/tests/captures/hantek_6022be_powerup.sr");
    ASSERT_TRUE(waitUntil([&] { return !panel->busy(); }, 30000));
    ASSERT_TRUE(w.record());
    QStringList channels;
    for (int i = 0; i < panel->channelBox->count(); ++i) channels << panel->channelBox->itemText(i);
    EXPECT_EQ(channels, (QStringList{"SCL", "SDA", "D2", "D3", "D4", "D5", "D6", "D7"}));
    EXPECT_NE(panel->countLabel->text().toStdString(), "No record");

    panel->conditionBox->setCurrentIndex(panel->conditionBox->findData(QString("edge")));
    panel->argumentBox->setCurrentText("falling");
    panel->channelBox->setCurrentText("SDA");
    ASSERT_TRUE(waitUntil([&] { return !panel->busy(); }, 30000));
    const auto c = analysis::search::conditionFrom(*analysis::search::conditionNamed("edge"), "falling");
    const auto expected = analysis::search::find(w.record()->logic, 1, c);
    ASSERT_FALSE(expected.hits.empty());
    ASSERT_EQ(panel->hits().size(), expected.hits.size());
    EXPECT_EQ(panel->hits()[0].start, expected.hits[0].start);
    EXPECT_EQ(panel->countLabel->text(), QString("%1 hits").arg(expected.hits.size()));
    // Next zooms to a hit at the logic channels' own sample rate.
    panel->nextBtn->click();
    ASSERT_TRUE(panel->current());
    const auto& h = panel->hits()[*panel->current()];
    const QCPRange view = w.canvas->xAxis->range();
    EXPECT_LE(view.lower, h.start);
    EXPECT_GE(view.upper, h.end);
    EXPECT_NEAR(view.size(), 40 * w.record()->logic.dt, 1e-12);
}

TEST(SearchStop, ContinuousCaptureStopsOnTheRecordThatHoldsTheGlitch) {
    qapp();
    SimProcess sim({"--glitch", "2=0.02:5us", "--seed", "11", "--log"});
    auto w = openWindow(sim);
    ASSERT_TRUE(w->acquisition->connected());
    w->show();
    w->ch1checkBox->setChecked(false);
    w->ch2checkBox->setChecked(true);
    w->searchDock->toggleViewAction()->trigger();
    SearchPanel& panel = *w->searchPanel;
    panel.conditionBox->setCurrentIndex(panel.conditionBox->findData(QString("glitch")));
    panel.argumentBox->setCurrentText("<20us");
    panel.levelEdit->setText("0");
    panel.levelEdit->textEdited("0");
    panel.channelBox->setCurrentText("CH2");
    panel.stopBox->setChecked(true);
    ASSERT_TRUE(w->acquisition->hunt());
    long foundIn = 0;
    QObject::connect(w->acquisition.get(), &Acquisition::found, w.get(),
                     [&](std::shared_ptr<const Record>, std::shared_ptr<const analysis::search::Result>, long records,
                         double) { foundIn = records; });
    w->continuousBtn->setChecked(true);
    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return foundIn > 0; }, 120000));
    ASSERT_TRUE(waitIdle(*w));
    ASSERT_TRUE(waitUntil([&] { return !panel.busy() && panel.current(); }, 30000));
    EXPECT_EQ(w->acquisition->captured_flag, 0);
    EXPECT_EQ(w->captureBtn->text().toStdString(), "Capture");

    // The simulator's log names the record and the sample of the glitch.
    std::vector<std::string> faults;
    for (const std::string& line : sim.logLines("fault ")) faults.push_back(line);
    ASSERT_EQ(faults.size(), 1u);
    std::istringstream words(faults[0]);
    std::string fault, kind, ch, recordWord, sampleWord;
    long record = 0, sample = 0;
    words >> fault >> kind >> ch >> recordWord >> record >> sampleWord >> sample;
    EXPECT_EQ(foundIn, record);
    EXPECT_GT(record, 1);
    EXPECT_TRUE(panel.countLabel->text().startsWith(QString("found in record %1 after ").arg(record)))
        << panel.countLabel->text().toStdString();

    // The record on show holds it, and the plot shows it.
    ASSERT_EQ(panel.hits().size(), 1u);
    const auto tb = analysis::timeBase(*w->record(), 0);
    EXPECT_NEAR(panel.hits()[0].start, tb.time(sample - 0.5), tb.dt);
    const QCPRange view = w->canvas->xAxis->range();
    EXPECT_LE(view.lower, panel.hits()[0].start);
    EXPECT_GE(view.upper, panel.hits()[0].end);
}

// Without stopping, "Keep only records with hits" lets record to folder save
// only the records that hold a glitch, however many are captured.
TEST(SearchStop, RecordToFolderKeepsOnlyTheRecordsWithHits) {
    qapp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SimProcess sim({"--glitch", "1=0.25:5us", "--seed", "2", "--log"});
    auto w = openWindow(sim);
    ASSERT_TRUE(w->acquisition->connected());
    w->searchDock->toggleViewAction()->trigger();
    SearchPanel& panel = *w->searchPanel;
    panel.conditionBox->setCurrentIndex(panel.conditionBox->findData(QString("glitch")));
    panel.argumentBox->setCurrentText("<20us");
    panel.keepBox->setChecked(true);
    ASSERT_TRUE(w->acquisition->hunt() && !w->acquisition->hunt()->stop);
    recording::Options o;
    o.folder = dir.path().toStdString();
    o.extension = "h5";
    o.maxRecords = 3;
    w->recording->ask = [o](QWidget*) { return std::optional<recording::Options>(o); };
    w->recordAction->trigger();
    ASSERT_TRUE(w->recording->active());
    w->continuousBtn->setChecked(true);
    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !w->recording->active(); }, 120000));
    if (w->acquisition->captured_flag == 1) w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));

    // Three files of more records, each holding its glitch: the third glitch
    // came after the third record.
    const auto faults = sim.logLines("fault ");
    ASSERT_GE(faults.size(), 3u);
    std::istringstream third(faults[2]);
    std::string word;
    long record = 0;
    third >> word >> word >> word >> word >> record;
    EXPECT_GT(record, 3);
    const QStringList names = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(names.size(), 3);
    analysis::search::Condition c = analysis::search::conditionFrom(*analysis::search::conditionNamed("glitch"), "<20us");
    for (const QString& name : names) {
        Record r;
        ASSERT_GT(r.readRawDataFile(dir.filePath(name).toStdString()), 0);
        EXPECT_FALSE(analysis::search::find(r, 0, c).hits.empty()) << name.toStdString();
    }
}
