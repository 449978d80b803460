// Cursors and the measurement table through the real window: a file from the
// simulator loaded with Load, the buttons clicked, a cursor dragged with the mouse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <qcustomplot.h>

#include <cmath>
#include <cstdlib>

#include "analysis/measure.h"
#include "app/panels/cursors.h"
#include "app/main_window.h"
#include "app/panels/measure_panel.h"
#include "driver/console.h"
#include "support/file_dialogs.h"
#include "support/qt_app.h"
#include "support/sim_process.h"
#include "support/window_idle.h"

namespace {

QString cell(const QTableWidget* t, const char* row, const QString& column) {
    int r = -1, c = -1;
    for (int i = 0; i < t->rowCount(); ++i)
        if (t->verticalHeaderItem(i)->text() == row) r = i;
    for (int i = 0; i < t->columnCount(); ++i)
        if (t->horizontalHeaderItem(i)->text() == column) c = i;
    return r >= 0 && c >= 0 && t->item(r, c) ? t->item(r, c)->text() : QString("(no cell %1 / %2)").arg(row, column);
}

void mouse(QWidget* w, QEvent::Type type, QPoint at) {
    QMouseEvent e(type, at, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

class MeasureWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // 10 cycles of a 1 kHz sine on CH1 and of a 1 kHz square on CH2, 10 ms in all.
        ASSERT_EQ(makeInstrumentFiles(dir.path().toStdString(), "--points 20000"), 0);
        window = std::make_unique<Window>("", nullptr, HostFacts{true, "bench", "6.1"});
        window->dialogs = dialogs;
        window->resize(1200, 900);
        window->show();
    }

    void load(const QString& name) {
        dialogs->answer = name.startsWith('/') ? name : dir.filePath(name);
        window->loadBtn->click();
    }

    QTemporaryDir dir;
    std::shared_ptr<FixedDialogs> dialogs = std::make_shared<FixedDialogs>();
    std::unique_ptr<Window> window;
    console::Capture quiet;
};

TEST_F(MeasureWindow, TableOverTheVisibleRangeAndStatisticsOverRecords) {
    MeasurePanel* panel = window->measurePanel;
    // Every measurement goes through the thread pool, however short.
    panel->backgroundFrom = 0;
    window->measureBtn->click();
    EXPECT_TRUE(panel->isVisible());
    load("3.0A-Fast-CH1CH2.csv");
    ASSERT_TRUE(waitUntil([&] { return panel->columns().size() == 2 && !panel->busy(); }));
    const QTableWidget* t = panel->table;
    EXPECT_EQ(cell(t, "Frequency", "CH1"), "1.000 kHz");
    EXPECT_EQ(cell(t, "Frequency", "CH2"), "1.000 kHz");
    EXPECT_EQ(cell(t, "Duty", "CH2"), "50.00 %");
    EXPECT_EQ(cell(t, "Rising edges", "CH1"), "9");
    EXPECT_EQ(cell(t, "Peak-peak", "CH1"), "4.000 V");

    // Zoomed to 2.5 ms: two whole rising edges are left in view.
    window->canvas->xAxis->setRange(-0.0011, 0.0014);
    ASSERT_TRUE(waitUntil([&] { return cell(t, "Rising edges", "CH1") == "2" && !panel->busy(); }));
    EXPECT_EQ(cell(t, "Period", "CH1"), "1.000 ms");
    EXPECT_TRUE(panel->status->text().startsWith("visible range: ")) << panel->status->text().toStdString();

    // The whole record asked for, then the visible range again before that
    // result came back: only the newer result is shown.
    int shown = 0;
    QObject::connect(panel, &MeasurePanel::updated, [&] { ++shown; });
    panel->rangeBox->setCurrentIndex(1);
    EXPECT_TRUE(panel->busy());
    panel->rangeBox->setCurrentIndex(0);
    ASSERT_TRUE(waitUntil([&] { return !panel->busy(); }));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(cell(t, "Rising edges", "CH1"), "2");
    // The whole record, whatever the view.
    panel->rangeBox->setCurrentIndex(1);
    ASSERT_TRUE(waitUntil([&] { return cell(t, "Rising edges", "CH1") == "9" && !panel->busy(); }));

    // Statistics over two loads of the same file, then a reset: one column per
    // channel, "mean ± σ", with the count in its tooltip.
    const QString ch1Stats = QString::fromUtf8("CH1 mean \u00b1 \u03c3"), ch2Stats = QString::fromUtf8("CH2 mean \u00b1 \u03c3");
    auto count = [&](const char* row, const QString& column) {
        for (int i = 0; i < t->rowCount(); ++i)
            for (int c = 0; c < t->columnCount(); ++c)
                if (t->verticalHeaderItem(i)->text() == row && t->horizontalHeaderItem(c)->text() == column && t->item(i, c))
                    return t->item(i, c)->toolTip().section("count ", 1);
        return QString("(no cell)");
    };
    panel->statisticsBox->setChecked(true);
    load("3.0A-Fast-CH1CH2.csv");
    ASSERT_TRUE(waitUntil([&] { return count("Frequency", ch2Stats) == "1" && !panel->busy(); }));
    load("3.0A-Fast-CH1CH2.csv");
    ASSERT_TRUE(waitUntil([&] { return count("Frequency", ch2Stats) == "2" && !panel->busy(); }));
    EXPECT_EQ(cell(t, "Frequency", ch2Stats), QString::fromUtf8("1.000 \u00b1 0.000 kHz"));
    EXPECT_EQ(cell(t, "Rising edges", ch1Stats), QString::fromUtf8("9.00 \u00b1 0.00"));
    EXPECT_TRUE(t->item(0, 1)->toolTip().startsWith("min ")) << t->item(0, 1)->toolTip().toStdString();
    panel->resetBtn->click();
    EXPECT_EQ(cell(t, "Frequency", ch2Stats), "--");
    EXPECT_EQ(cell(t, "Frequency", "CH2"), "1.000 kHz");

    // Over the visible range, a record drawn on the same view adds to the
    // statistics; a zoom starts them anew.
    panel->rangeBox->setCurrentIndex(0);
    load("3.0A-Fast-CH1CH2.csv");
    ASSERT_TRUE(waitUntil([&] { return count("Frequency", ch2Stats) == "1" && !panel->busy(); }));
    load("3.0A-Fast-CH1CH2.csv");
    ASSERT_TRUE(waitUntil([&] { return count("Frequency", ch2Stats) == "2" && !panel->busy(); }));
    window->canvas->xAxis->setRange(-0.0011, 0.0014);
    ASSERT_TRUE(waitUntil([&] { return cell(t, "Rising edges", "CH1") == "2" && !panel->busy(); }));
    EXPECT_EQ(cell(t, "Frequency", ch2Stats), "--");

    // Off: the table is hidden and lets the record go.
    window->measureBtn->click();
    EXPECT_FALSE(panel->isVisible());
}

// Another instrument's file of one analog and eight logic channels: a column
// per logic channel after the analog one, with the figures korvane-cli
// measure gives for the whole record and for a time range, statistics too.
TEST_F(MeasureWindow, LogicChannelsHaveTheFiguresOfTheCli) {
    MeasurePanel* panel = window->measurePanel;
    panel->backgroundFrom = 0;  // off the GUI thread, as a long record is
    window->measureBtn->click();
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    const QString file = QString(source ? source : "..") + "/tests/captures/sainsmart_dds120_powerup_scl_analog.sr";
    load(file);
    ASSERT_TRUE(waitUntil([&] { return panel->columns().size() == 9 && !panel->busy(); }, 30000));

    auto cli = [&](const QStringList& extra) {
        QProcess p;
        p.start(QString::fromStdString(buildPath("tools/cli/korvane-cli")), QStringList{"measure", "--json"} + extra + QStringList{file});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    };
    // Every figure of every logic column as the CLI's JSON has it (ten digits).
    auto sameAsCli = [&](const QJsonObject& expected) {
        const auto& columns = panel->columns();
        EXPECT_EQ(columns.front().name, "SCL analog");
        for (std::size_t c = 1; c < columns.size(); ++c) {
            const QJsonObject figures = expected.value(QString::fromStdString(columns[c].name)).toObject();
            ASSERT_FALSE(figures.isEmpty()) << columns[c].name;
            for (const auto& q : analysis::quantities()) {
                const auto mine = analysis::reported(columns[c].m, q);
                const QJsonValue theirs = figures.value(q.key);
                SCOPED_TRACE(columns[c].name + " " + q.key);
                ASSERT_EQ(mine.has_value(), !theirs.isNull());
                if (mine) EXPECT_NEAR(*mine, theirs.toDouble(), std::fabs(theirs.toDouble()) * 1e-9);
            }
        }
    };
    panel->rangeBox->setCurrentIndex(1);
    ASSERT_TRUE(waitUntil([&] { return panel->status->text().startsWith("whole record") && !panel->busy(); }, 30000));
    sameAsCli(cli({}));
    const QTableWidget* t = panel->table;
    EXPECT_EQ(cell(t, "Rising edges", "SCL"), "37049");
    EXPECT_EQ(cell(t, "Maximum", "SCL"), "--");

    // Statistics: a second column per logic channel; the file loaded again counts once.
    panel->statisticsBox->setChecked(true);
    load(file);
    auto edgesCounted = [&] {
        const auto* st = panel->statistics("SCL");
        return st ? st->figures[analysis::kQuantityCount - 1].count() : 0u;
    };
    ASSERT_EQ(std::string(analysis::quantities().back().key), "edges");
    ASSERT_TRUE(waitUntil([&] { return edgesCounted() == 1 && !panel->busy(); }, 30000));
    EXPECT_EQ(cell(t, "Rising edges", QString::fromUtf8("SCL mean \u00b1 \u03c3")), QString::fromUtf8("37049.00 \u00b1 0.00"));

    // A zoom on the visible range measures what --range gives.
    panel->rangeBox->setCurrentIndex(0);
    window->canvas->xAxis->setRange(0.01, 0.02);
    ASSERT_TRUE(waitUntil([&] { return panel->status->text().startsWith("visible range") && !panel->busy(); }, 30000));
    sameAsCli(cli({"--range", "0.01:0.02"}));
}

TEST_F(MeasureWindow, CursorsReadTheRecordAndFollowTheMouse) {
    load("3.0A-Fast-CH1CH2.csv");
    CursorTool* cursors = window->cursors;
    window->cursorsBtn->click();
    ASSERT_TRUE(waitUntil([&] { return cursors->channelBox->count() == 2; }));
    EXPECT_TRUE(cursors->panel->isVisible());

    // T1 on a top of the sine (it starts at phase 0 at -5 ms), T2 half a period later.
    cursors->setTimes(-0.00475, -0.00425);
    cursors->setValues(1.5, -0.5);
    QString text = cursors->readout->text();
    EXPECT_TRUE(text.contains("T1 -4.750 ms   T2 -4.250 ms   \u0394T 500.0 \u00b5s   1/\u0394T 2.000 kHz"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("V1 1.500 V   V2 -500.0 mV   \u0394V -2.000 V")) << text.toStdString();
    EXPECT_TRUE(text.contains("CH1 at T1 2.000 V   at T2 -2.000 V")) << text.toStdString();
    EXPECT_TRUE(text.contains("CH2 at T1 3.040 V   at T2 -3.040 V")) << text.toStdString();
    // Before the record's first sample there is no value to read.
    cursors->setTimes(-0.006, -0.00475);
    text = cursors->readout->text();
    EXPECT_TRUE(text.contains("CH1 at T1 --   at T2 2.000 V")) << text.toStdString();
    EXPECT_TRUE(text.contains("1/\u0394T 800.0 Hz")) << text.toStdString();

    // Dragging T2 with panning on moves the cursor, not the view, and draws
    // only the cursors again: the traces are not replotted per mouse move.
    window->panBtn->click();
    QCustomPlot* plot = window->canvas;
    // The layout settles first (the panel that came up resized the plot).
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    plot->replot();
    int replots = 0;
    QObject::connect(plot, &QCustomPlot::beforeReplot, [&] { ++replots; });
    const QCPRange before = plot->xAxis->range();
    const QPoint from(static_cast<int>(plot->xAxis->coordToPixel(cursors->t2)), plot->axisRect()->center().y());
    const QPoint to = from + QPoint(80, 0);
    mouse(plot, QEvent::MouseButtonPress, from);
    for (int dx = 10; dx <= 80; dx += 10) mouse(plot, QEvent::MouseMove, from + QPoint(dx, 0));
    mouse(plot, QEvent::MouseButtonRelease, to);
    QApplication::processEvents();
    EXPECT_EQ(replots, 0);
    EXPECT_EQ(plot->xAxis->range(), before);
    EXPECT_NEAR(cursors->t2, plot->xAxis->pixelToCoord(to.x()), plot->xAxis->range().size() / 1000);
    const auto v = analysis::valueAt(*window->record(), 0, cursors->t2);
    EXPECT_TRUE(cursors->readout->text().contains("at T2 " + QString::fromStdString(analysis::formatSi(*v, "V"))));

    // Value cursors on CH2's axis, dragged there.
    cursors->channelBox->setCurrentText("CH2");
    QCPAxis* ch2 = plot->graph(1)->valueAxis();
    EXPECT_TRUE(ch2->range().contains(cursors->v1)) << cursors->v1;
    const QPoint on(plot->axisRect()->center().x(), static_cast<int>(ch2->coordToPixel(cursors->v1)));
    mouse(plot, QEvent::MouseButtonPress, on);
    mouse(plot, QEvent::MouseMove, on - QPoint(0, 30));
    mouse(plot, QEvent::MouseButtonRelease, on - QPoint(0, 30));
    EXPECT_NEAR(cursors->v1, ch2->pixelToCoord(on.y() - 30), ch2->range().size() / 500);
    EXPECT_TRUE(cursors->readout->text().contains(
        "V1 " + QString::fromStdString(analysis::formatSi(cursors->v1, "V"))))
        << cursors->readout->text().toStdString();

    window->cursorsBtn->click();
    EXPECT_FALSE(cursors->panel->isVisible());
}

}  // namespace
