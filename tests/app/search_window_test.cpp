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
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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
#include "app/panels/decode_panel.h"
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

// A file of tests/captures.
QString capture(const char* name) {
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    return QString(source ? source : "..") + "/tests/captures/" + name;
}

// The window offline with Search open, showing one of tests/captures once searched.
struct SearchOnCapture {
    explicit SearchOnCapture(const char* name) {
        w.resize(1200, 900);
        w.show();
        w.searchDock->toggleViewAction()->trigger();
        o.load(capture(name));
        EXPECT_TRUE(waitUntil([&] { return !panel->busy(); }, 30000));
    }
    OfflineWindow o;
    Window& w = *o.window;
    SearchPanel* panel = w.searchPanel;
};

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
    SearchOnCapture s("hantek_6022be_powerup.sr");
    Window& w = s.w;
    SearchPanel* panel = s.panel;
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

// On a logic channel the level fields mean nothing: disabled, saying why, and
// what they hold is not searched with; an analog channel takes them again.
TEST(SearchLogic, LevelFieldsAreOffForALogicChannel) {
    SearchOnCapture s("sainsmart_dds120_powerup_scl_analog.sr");
    Window& w = s.w;
    SearchPanel* panel = s.panel;
    panel->conditionBox->setCurrentIndex(panel->conditionBox->findData(QString("edge")));
    panel->argumentBox->setCurrentText("rising");
    panel->levelEdit->setText("2.5");
    panel->hysteresisEdit->setText("0.1");
    panel->channelBox->setCurrentText("SDA");
    ASSERT_TRUE(waitUntil([&] { return !panel->busy(); }, 30000));
    for (QLineEdit* e : {panel->levelEdit, panel->lowEdit, panel->highEdit, panel->hysteresisEdit}) {
        EXPECT_FALSE(e->isEnabled());
        EXPECT_TRUE(e->toolTip().startsWith("A logic channel is high or low")) << e->toolTip().toStdString();
    }
    EXPECT_FALSE(panel->condition().level);
    EXPECT_FALSE(panel->condition().hysteresis);
    const auto c = analysis::search::conditionFrom(*analysis::search::conditionNamed("edge"), "rising");
    const auto expected = analysis::search::find(w.record()->logic, 1, c);
    ASSERT_FALSE(expected.hits.empty());
    EXPECT_EQ(panel->hits().size(), expected.hits.size());

    panel->channelBox->setCurrentText("SCL analog");
    EXPECT_TRUE(panel->levelEdit->isEnabled());
    EXPECT_TRUE(panel->levelEdit->toolTip().startsWith("The level, in the channel's unit"));
    EXPECT_EQ(panel->condition().level, 2.5);
}

// Search opened (Ctrl+F, the View menu) comes to the front of the tabs it
// shares its place with, even while it is open behind one of them.
TEST(SearchDock, OpeningSearchRaisesItsTab) {
    OfflineWindow o;
    Window& w = *o.window;
    w.resize(1200, 900);
    w.show();
    // A tab behind another is moved out of sight, not hidden.
    auto inFront = [](QDockWidget* d) { return d->isVisible() && !d->visibleRegion().isEmpty(); };
    w.decodeBtn->click();
    QApplication::processEvents();
    ASSERT_TRUE(inFront(w.decodeDock));
    QAction* search = w.searchDock->toggleViewAction();
    search->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(inFront(w.searchDock));
    EXPECT_FALSE(inFront(w.decodeDock));
    EXPECT_TRUE(w.searchPanel->active());
    // Decode to the front again; Search opened again comes back, still open.
    w.decodeDock->raise();
    QApplication::processEvents();
    ASSERT_FALSE(inFront(w.searchDock));
    search->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(search->isChecked());
    EXPECT_TRUE(inFront(w.searchDock));
    EXPECT_TRUE(w.searchPanel->active());
    // In front, it closes.
    search->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(inFront(w.searchDock));
    EXPECT_FALSE(w.searchPanel->active());
}

// The decoded condition on the Decode panel's annotations: what korvane-cli
// search --decoded finds in the same file; without a decode the panel says so.
TEST(SearchDecoded, TheDecodePanelsAnnotationsByClassAndText) {
    SearchOnCapture s("mtk3339_8n1_9600.sr");
    Window& w = s.w;
    SearchPanel* panel = s.panel;
    const QString file = capture("mtk3339_8n1_9600.sr");
    panel->conditionBox->setCurrentIndex(panel->conditionBox->findData(QString("decoded")));
    ASSERT_GE(panel->conditionBox->currentIndex(), 0);
    EXPECT_FALSE(panel->channelBox->isEnabled());
    EXPECT_FALSE(panel->levelEdit->isEnabled());
    EXPECT_FALSE(panel->stopBox->isEnabled());
    EXPECT_TRUE(panel->textEdit->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !panel->busy(); }, 30000));
    EXPECT_TRUE(panel->countLabel->text().startsWith("No decode")) << panel->countLabel->text().toStdString();

    DecodePanel* decode = w.decodePanel;
    w.decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !decode->busy() && decode->decoderBox->count() > 0; }, 30000));
    ASSERT_TRUE(decode->choose("uart"));
    decode->setRole("rx", "TX");
    decode->setOption(0, "baudrate", "9600");
    decode->decodeBtn->click();
    panel->argumentBox->setCurrentText("rx-data");
    panel->textEdit->setText("2?");
    panel->textEdit->textEdited("2?");
    ASSERT_TRUE(waitUntil([&] { return !decode->busy() && !panel->busy() && !panel->hits().empty(); }, 30000));

    QProcess cli;
    cli.start(QString::fromStdString(buildPath("tools/cli/korvane-cli")),
              {"search", file, "--decoded", "rx-data", "--text", "2?", "--protocol", "uart:baudrate=9600", "--channel",
               "rx=TX", "--json"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    const QList<QByteArray> lines = cli.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(panel->hits().size(), static_cast<std::size_t>(lines.size()));
    for (std::size_t i = 0; i < panel->hits().size(); ++i) {
        const QJsonObject hit = QJsonDocument::fromJson(lines[static_cast<int>(i)]).object();
        EXPECT_NEAR(panel->hits()[i].start, hit.value("start").toDouble(), 1e-9);
        EXPECT_EQ(panel->hits()[i].text, hit.value("text").toString().toStdString());
    }
    EXPECT_EQ(panel->hitList->item(0, 3)->text().toStdString(), panel->hits()[0].text);
    EXPECT_EQ(panel->countLabel->text(), QString("%1 hits").arg(lines.size()));
    // The decode's classes are offered as the argument.
    EXPECT_GE(panel->argumentBox->findText("rx-data"), 0);
    EXPECT_GE(panel->argumentBox->findText("rx-start"), 0);
    // The pattern is part of what a session keeps, and comes back with it.
    const QJsonObject state = panel->sessionState();
    EXPECT_EQ(state.value("text").toString(), "2?");
    SearchPanel again;
    again.restoreSessionState(state);
    EXPECT_EQ(again.conditionBox->currentData().toString(), "decoded");
    EXPECT_EQ(again.argumentBox->currentText(), "rx-data");
    EXPECT_EQ(again.textEdit->text(), "2?");
    EXPECT_EQ(again.condition().text, "2?");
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
