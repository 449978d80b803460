// References and math channels in the window: a saved record drawn behind the
// current one by time, kept through continuous capture; math channels computed
// for each record, measured, refused with the error's position, and saved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <qcustomplot.h>

#include <cmath>

#include "analysis/measure.h"
#include "app/main_window.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/reference_panel.h"
#include "driver/console.h"
#include "files/hdf5file.h"
#include "render/trace_graph.h"
#include "support/file_dialogs.h"
#include "support/qt_app.h"
#include "support/sim_process.h"
#include "support/sim_window.h"
#include "support/tone_records.h"
#include "support/window_idle.h"

namespace {

plot::TraceGraph* graphNamed(QCustomPlot* plot, const QString& name) {
    for (int i = 0; i < plot->graphCount(); ++i)
        if (plot->graph(i)->name() == name) return dynamic_cast<plot::TraceGraph*>(plot->graph(i));
    return nullptr;
}

QStringList legendNames(QCustomPlot* plot) {
    QStringList names;
    for (int i = 0; i < plot->legend->itemCount(); ++i)
        if (auto* item = qobject_cast<QCPPlottableLegendItem*>(plot->legend->item(i)))
            names << item->plottable()->name();
    return names;
}

class Offline : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<Window>("", nullptr, HostFacts{true, "bench", "6.1"});
        window->dialogs = dialogs;
        window->resize(1200, 800);
        window->show();
    }
    // A record written to an HDF5 file in the test's folder, loaded with Ctrl+R's action.
    void loadReference(const Record& r, const QString& name) {
        const QString path = dir.filePath(name);
        hdf5file::write(path.toStdString(), r, {});
        dialogs->answer = path;
        window->referenceAction->trigger();
        ASSERT_TRUE(waitUntil([&] { return !window->referencePanel->loading(); }));
    }
    void show(Record r) {
        window->acquisition->setRecord(std::make_shared<const Record>(std::move(r)));
        ASSERT_GT(window->canvas->graphCount(), 0);
    }

    QTemporaryDir dir;
    std::shared_ptr<FixedDialogs> dialogs = std::make_shared<FixedDialogs>();
    std::unique_ptr<Window> window;
    console::Capture quiet;
};

// Each point of a reference drawn sample by sample stands at its own time
// (its t0 and dt), whatever the current record's length and sample period.
TEST_F(Offline, ReferenceOfAnotherLengthAndPeriodIsPlacedByItsOwnTime) {
    struct Case {
        const char* what;
        std::size_t n;
        double dt, hpos;
    };
    const Case cases[] = {
        {"shorter, the same period", 400, 1e-6, 0},
        {"longer, a tenth of the period", 20000, 1e-7, 0},
        {"half the length at twice the period, shifted", 500, 2e-6, 1e-4},
        {"starting before the record", 3000, 5e-7, -3e-4},
    };
    show(toneRecord(1000, 1e-6, {{1, 2e3}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Record ref = toneRecord(c.n, c.dt, {{0.5, 1e3, 0.3, 0.1}}, c.hpos);
        const QString name = QString("ref-%1.h5").arg(c.n);
        ASSERT_NO_FATAL_FAILURE(loadReference(ref, name));
        plot::TraceGraph* g = graphNamed(window->canvas, "REF CH1 (" + name + ")");
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->valueAxis(), window->canvas->yAxis);  // on the axis of the record's CH1
        // A view of 40 of the reference's samples in the span both records share.
        const double t = toneTime(ref, 0, c.n / 2);
        window->canvas->xAxis->setRange(t, t + 40 * c.dt);
        g->refresh();
        ASSERT_GE(g->data()->size(), 40);
        for (auto p = g->data()->constBegin(); p != g->data()->constEnd(); ++p) {
            const double index = (p->key - toneTime(ref, 0, 0)) / c.dt;
            ASSERT_NEAR(index, std::round(index), 1e-6) << p->key;
            const auto i = static_cast<std::size_t>(std::lround(index));
            EXPECT_FLOAT_EQ(p->value, static_cast<float>(ref.iWave[0][i]) * static_cast<float>(ref.step(0)));
        }
        window->referencePanel->remove(0);
        EXPECT_EQ(graphNamed(window->canvas, "REF CH1 (" + name + ")"), nullptr);
    }
}

TEST_F(Offline, LegendListsChannelsReferencesAndMathChannels) {
    show(toneRecord(2000, 1e-6, {{1, 1e3}, {0.5, 1e3}}));
    ASSERT_NO_FATAL_FAILURE(loadReference(toneRecord(2000, 1e-6, {{1, 1e3}}), "good.h5"));
    ASSERT_TRUE(window->mathPanel->add("CH1*CH2"));
    ASSERT_TRUE(waitUntil([&] { return graphNamed(window->canvas, "M1 = CH1*CH2") != nullptr; }));
    EXPECT_EQ(legendNames(window->canvas), QStringList({"CH1", "CH2", "REF CH1 (good.h5)", "M1 = CH1*CH2"}));
    // V² is not the channels' unit: an axis of its own.
    QCPAxis* axis = graphNamed(window->canvas, "M1 = CH1*CH2")->valueAxis();
    EXPECT_NE(axis, window->canvas->yAxis);
    EXPECT_EQ(axis->label(), QString::fromUtf8("M1 Units: V\u00b2"));
    EXPECT_TRUE(window->canvas->legend->visible());
}

TEST_F(Offline, ExpressionErrorsNameTheirPositionAndAddNothing) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"SCL analog - CH1", "a quoted channel name has no closing '\"' at 1"},
        {"abs((CH1-CH2)", "expected ')' at 14"},
        {"foo(CH1)", "unknown function foo at 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        window->mathPanel->expressionEdit->setText(c.text);
        window->mathPanel->addBtn->click();
        EXPECT_TRUE(window->mathPanel->errorLabel->text().contains(c.error)) << window->mathPanel->errorLabel->text().toStdString();
        EXPECT_EQ(window->mathPanel->list->count(), 0);
    }
    // An expression the record cannot give is said so once a record arrives:
    // channels are named as records name them, so any name may be one.
    ASSERT_TRUE(window->mathPanel->add("CH1-CH3"));
    show(toneRecord(1000, 1e-6, {{1, 1e3}, {1, 1e3}}));
    ASSERT_TRUE(waitUntil([&] { return !window->mathPanel->busy(); }));
    EXPECT_TRUE(window->mathPanel->errorLabel->text().contains("CH3")) << window->mathPanel->errorLabel->text().toStdString();
    EXPECT_EQ(graphNamed(window->canvas, "M1 = CH1-CH3"), nullptr);
}

// The HDF5 save writes the math channels of the record beside its channels.
TEST_F(Offline, Hdf5SaveIncludesTheMathChannels) {
    show(toneRecord(5000, 1e-6, {{1, 1e3}, {0.25, 1e3}}));
    ASSERT_TRUE(window->mathPanel->add("CH1-CH2"));
    ASSERT_TRUE(window->mathPanel->add("d(CH1)"));
    ASSERT_TRUE(waitUntil([&] { return window->mathPanel->valuesOf(window->record().get()).size() == 2; }));
    dialogs->answer = dir.filePath("with-math.h5");
    window->h5Action->trigger();
    ASSERT_TRUE(waitIdle(*window));
    const auto math = hdf5file::readMath(dialogs->answer.toStdString());
    ASSERT_EQ(math.size(), 2u);
    EXPECT_EQ(math[0].name, "M1");
    EXPECT_EQ(math[0].expression, "CH1-CH2");
    EXPECT_EQ(math[0].unit, "V");
    EXPECT_EQ(math[1].name, "M2");
    EXPECT_EQ(math[1].expression, "d(CH1)");
    EXPECT_EQ(math[1].unit, "V/s");
    EXPECT_EQ(math[0].size(), 5000u);
}

// Captures from korvane-sim: a math channel is drawn and measured after a
// capture, and a reference loaded while continuous capture runs stays drawn.
TEST(ReferenceMathSim, MathChannelAfterACaptureAndAReferenceThroughContinuousCapture) {
    console::Capture quiet;
    QTemporaryDir dir;
    SimProcess sim({"--points", "20000"});
    auto w = openSimWindow(sim, 0);
    auto dialogs = std::make_shared<FixedDialogs>();
    w->dialogs = dialogs;
    w->resize(1200, 800);
    w->show();
    int records = 0;
    QObject::connect(w->acquisition.get(), &Acquisition::recordChanged, w.get(), [&] { ++records; });
    w->ch2checkBox->setChecked(true);
    ASSERT_TRUE(w->mathPanel->add("CH1-CH2"));
    w->measureBtn->click();

    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return records == 1 && !w->busy(); }));
    ASSERT_TRUE(waitUntil([&] { return graphNamed(w->canvas, "M1 = CH1-CH2") != nullptr; }));
    const int source = w->measurePanel->sourceBox->findText("M1 = CH1-CH2");
    ASSERT_GT(source, 0);
    w->measurePanel->sourceBox->setCurrentIndex(source);
    ASSERT_TRUE(waitUntil([&] {
        return w->measurePanel->columns().size() == 1 && w->measurePanel->columns()[0].name == "M1" &&
               !w->measurePanel->busy();
    }));
    const auto& m = w->measurePanel->columns()[0].m;
    ASSERT_TRUE(m.pp.has_value());
    EXPECT_GT(*m.pp, 0);

    // The record just captured, saved, is the reference for the ones to come.
    dialogs->answer = dir.filePath("good.h5");
    w->h5Action->trigger();
    ASSERT_TRUE(waitIdle(*w));
    w->continuousBtn->click();
    w->captureBtn->click();
    ASSERT_TRUE(waitUntil([&] { return records >= 2; }));
    w->referenceAction->trigger();
    ASSERT_TRUE(waitUntil([&] { return !w->referencePanel->loading(); }));
    ASSERT_EQ(w->referencePanel->references().size(), 1u);
    const int loadedAt = records;
    for (int more = 1; more <= 3; ++more) {
        ASSERT_TRUE(waitUntil([&] { return records >= loadedAt + more; }));
        EXPECT_NE(graphNamed(w->canvas, "REF CH1 (good.h5)"), nullptr) << "record " << records;
        EXPECT_NE(graphNamed(w->canvas, "REF CH2 (good.h5)"), nullptr) << "record " << records;
        EXPECT_EQ(w->canvas->graph(0)->name(), "CH1");  // the live trace is the record's
    }
    w->captureBtn->click();  // stop
    ASSERT_TRUE(waitIdle(*w));
    EXPECT_NE(graphNamed(w->canvas, "REF CH1 (good.h5)"), nullptr);
    EXPECT_TRUE(legendNames(w->canvas).contains("REF CH1 (good.h5)"));
}

}  // namespace
