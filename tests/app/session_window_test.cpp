// Sessions in the window: a session saved with every panel set up opens in a
// fresh window as it was left (each view reports the same state, the records
// the same samples), a session of a newer layout is refused in one line, and
// `korvane FILE` takes a session file off the command line and leaves every
// other argument to the windowing toolkit.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QStatusBar>
#include <qcustomplot.h>

#include <hdf5.h>

#include <string>
#include <vector>

#include "app/panels/cursors.h"
#include "app/panels/decode_panel.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/reference_panel.h"
#include "app/panels/search_panel.h"
#include "app/panels/spectrum_view.h"
#include "app/panels/trend_panel.h"
#include "app/startup.h"
#include "files/session.h"
#include "app/panels/record_context.h"
#include "support/event_wait.h"
#include "support/offline_window.h"
#include "support/qt_app.h"

namespace session_window_test {

std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

void expectSameSamples(const Record& a, const Record& b) {
    ASSERT_EQ(a.ch_list, b.ch_list);
    for (std::size_t s = 0; s < a.channelCount(); ++s) {
        ASSERT_EQ(a.iWave[s].size(), b.iWave[s].size()) << a.ch_list[s];
        for (std::size_t i = 0; i < a.iWave[s].size(); ++i)
            ASSERT_EQ(a.iWave[s][i], b.iWave[s][i]) << a.ch_list[s] << " sample " << i;
        EXPECT_EQ(a.dt[s], b.dt[s]);
        EXPECT_EQ(a.vdiv[s], b.vdiv[s]);
    }
}

QStringList openDocks(const Window& w) {
    QStringList open;
    for (const QDockWidget* d : w.findChildren<QDockWidget*>())
        if (d->isVisible()) open << d->objectName();
    open.sort();
    return open;
}

// Every panel's state, and the view's, once what the session started (math,
// decode, the pending trace ranges) has settled.
bool settled(const Window& w) {
    return !w.busy() && !w.mathPanel->busy() && !w.decodePanel->busy() && !w.referencePanel->loading() &&
           w.mathPanel->valuesOf(w.record().get()).size() == w.mathPanel->channels().size();
}

// A window with two pinned, labelled records, a reference, a math channel, a
// decode, cursors, a zoomed view in lanes and settings in every panel.
void setUp(OfflineWindow& o, const QString& referencePath) {
    Window& w = *o.window;
    w.show();
    o.load("3.0A-Fast-CH1.csv");
    o.load("2.0MA-Fast-CH1CH2.csv");
    o.load("3.0A-Fast-CH1CH2.csv");
    const auto& entries = w.acquisition->history().entries();
    ASSERT_EQ(entries.size(), 3u);
    w.acquisition->setPinned(entries[0].sequence, true);
    w.acquisition->setLabel(entries[0].sequence, "first, before the fix");
    w.acquisition->setPinned(entries[1].sequence, true);
    w.acquisition->setLabel(entries[1].sequence, "second");

    ASSERT_TRUE(w.referencePanel->load(referencePath));
    ASSERT_TRUE(waitUntil([&] { return !w.referencePanel->loading(); }));
    ASSERT_EQ(w.referencePanel->references().size(), 1u);
    ASSERT_TRUE(w.mathPanel->add("CH1-CH2"));
    ASSERT_TRUE(waitUntil([&] { return settled(w); }));

    w.measureBtn->click();
    w.measurePanel->rangeBox->setCurrentText("Whole record");
    w.measurePanel->sourceBox->setCurrentIndex(w.measurePanel->sourceBox->count() - 1);  // the math channel
    w.spectrumBtn->click();
    w.spectrumView->unitBox->setCurrentText("V RMS");
    w.searchPanel->channelBox->setCurrentText("CH2");
    w.searchPanel->levelEdit->setText("0.25");
    w.trendPanel->quantityBox->setCurrentIndex(2);
    ASSERT_GE(w.trendPanel->channelBox->findText("M1"), 0);
    w.trendPanel->channelBox->setCurrentText("M1");  // a math channel's trend

    w.decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !w.decodePanel->busy(); }));
    ASSERT_TRUE(w.decodePanel->choose("uart"));
    w.decodePanel->setRole("rx", "CH2");
    w.decodePanel->setOption(0, "baudrate", "9600");
    w.decodePanel->thresholdEdit->setText("1.5");
    w.decodePanel->decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !w.decodePanel->busy(); }));

    w.ch2checkBox->setChecked(true);
    w.ch1checkBox->setChecked(false);
    w.continuousBtn->setChecked(true);
    w.lanesAction->setChecked(true);
    const QCPRange home = w.canvas->xAxis->range();
    w.canvas->xAxis->setRange(home.lower + home.size() * 0.25, home.lower + home.size() * 0.5);
    QCPAxis* ch2 = w.canvas->graph(1)->valueAxis();
    ch2->setRange(ch2->range().lower + 0.5, ch2->range().upper + 0.5);
    w.cursorsBtn->click();
    const QCPRange shown = w.canvas->xAxis->range();
    w.cursors->setTimes(shown.lower + shown.size() * 0.3, shown.lower + shown.size() * 0.6);
    w.cursors->setValues(0.7, -0.2);
    w.canvas->replot();
}

TEST(SessionWindow, ASavedSessionOpensInAFreshWindowAsItWasLeft) {
    OfflineWindow first;
    // The reference is read from a copy that is deleted before the session
    // opens: the session holds its record.
    const QString reference = first.dir.filePath("reference.csv");
    ASSERT_TRUE(QFile::copy(first.dir.filePath("3.0A-Fast-CH1CH2.csv"), reference));
    setUp(first, reference);
    if (HasFatalFailure()) return;
    Window& a = *first.window;

    const QString path = first.dir.filePath("bench.korvane");
    first.dialogs->answer = path;
    a.saveSessionAction->trigger();
    ASSERT_TRUE(waitIdle(a));
    EXPECT_TRUE(first.messages.isEmpty()) << first.messages.join('\n').toStdString();
    EXPECT_TRUE(a.statusBar()->currentMessage().startsWith("Saved bench.korvane (")) << a.statusBar()->currentMessage().toStdString();
    ASSERT_TRUE(QFile::remove(reference));

    OfflineWindow second;
    Window& b = *second.window;
    b.show();
    second.dialogs->answer = path;
    b.openSessionAction->trigger();
    ASSERT_TRUE(waitIdle(b));
    ASSERT_TRUE(waitUntil([&] { return settled(b) && !b.decodePanel->annotations().empty() ==
                                                         !a.decodePanel->annotations().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(second.messages.isEmpty()) << second.messages.join('\n').toStdString();
    EXPECT_TRUE(b.statusBar()->currentMessage().startsWith("Opened session bench.korvane")) << b.statusBar()->currentMessage().toStdString();

    // Each view reports what it reported in the window that saved.
    EXPECT_EQ(json(b.viewState()), json(a.viewState()));
    EXPECT_TRUE(b.lanesAction->isChecked());
    EXPECT_EQ(json(b.captureState()), json(a.captureState()));
    EXPECT_TRUE(b.ch2checkBox->isChecked() && !b.ch1checkBox->isChecked() && b.continuousBtn->isChecked());
    EXPECT_EQ(json(b.cursors->sessionState()), json(a.cursors->sessionState()));
    EXPECT_EQ(json(b.mathPanel->sessionState()), json(a.mathPanel->sessionState()));
    EXPECT_EQ(json(b.decodePanel->sessionState()), json(a.decodePanel->sessionState()));
    EXPECT_EQ(json(b.measurePanel->sessionState()), json(a.measurePanel->sessionState()));
    EXPECT_EQ(json(b.spectrumView->sessionState()), json(a.spectrumView->sessionState()));
    EXPECT_EQ(json(b.searchPanel->sessionState()), json(a.searchPanel->sessionState()));
    EXPECT_EQ(json(b.trendPanel->sessionState()), json(a.trendPanel->sessionState()));
    EXPECT_EQ(b.trendPanel->channelBox->currentText(), "M1");
    EXPECT_EQ(openDocks(b), openDocks(a));
    // The status bar names the record's file, as it did in the window that saved.
    EXPECT_EQ(b.context->sourceLabel->text(), a.context->sourceLabel->text());
    EXPECT_FALSE(b.context->sourceLabel->text().isEmpty());
    EXPECT_TRUE(b.cursors->active());
    EXPECT_EQ(b.decodePanel->annotations().size(), a.decodePanel->annotations().size());

    // The records: on show, the pinned ones with their labels, the reference.
    expectSameSamples(*b.record(), *a.record());
    const auto& before = a.acquisition->history().entries();
    const auto& after = b.acquisition->history().entries();
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(after[i].pinned);
        EXPECT_EQ(after[i].label, before[i].label);
        EXPECT_EQ(after[i].source, before[i].source);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(after[i].arrived - before[i].arrived).count(), 0);
        expectSameSamples(*after[i].record, *before[i].record);
    }
    EXPECT_FALSE(after[2].pinned);
    EXPECT_EQ(after[2].record, b.record());
    EXPECT_FALSE(b.acquisition->viewing());
    ASSERT_EQ(b.referencePanel->references().size(), 1u);
    EXPECT_EQ(b.referencePanel->references()[0].name, "reference.csv");
    EXPECT_EQ(b.referencePanel->references()[0].path, reference);
    expectSameSamples(*b.referencePanel->references()[0].record, *a.referencePanel->references()[0].record);
}

// A pinned record on show is that pinned entry again (not a copy beside it):
// viewed from the history when it was, live when it was the newest, live.
TEST(SessionWindow, APinnedRecordOnShowIsThatEntryViewedOrLiveAsItWas) {
    for (const bool viewing : {true, false}) {
        OfflineWindow first;
        Window& a = *first.window;
        first.load("3.0A-Fast-CH1.csv");
        first.load("3.0A-Fast-CH1CH2.csv");
        const auto& kept = a.acquisition->history().entries();
        const long pinned = (viewing ? kept.front() : kept.back()).sequence;
        a.acquisition->setPinned(pinned, true);
        if (viewing) ASSERT_TRUE(a.acquisition->choose(pinned));
        const QString path = first.dir.filePath("viewing.korvane");
        ASSERT_TRUE(a.saveSession(path));
        ASSERT_TRUE(waitIdle(a));

        OfflineWindow second;
        Window& b = *second.window;
        second.load("3.0A-Fast-CH1CH2.csv");  // the session's entries go after what the history holds
        ASSERT_TRUE(b.openSessionFile(path));
        ASSERT_TRUE(waitIdle(b));
        const auto& entries = b.acquisition->history().entries();
        ASSERT_EQ(entries.size(), 2u) << viewing;
        EXPECT_TRUE(entries[1].pinned);
        EXPECT_EQ(b.record(), entries[1].record);
        EXPECT_EQ(b.acquisition->viewing(), viewing ? std::optional<long>(entries[1].sequence) : std::nullopt);
        expectSameSamples(*b.record(), *a.record());
    }
}

// A record an instrument captured, put on show by a session opened offline,
// is named in the status bar by the instrument it came from (pinned too, it
// named the connection: none), as when it was saved.
TEST(SessionWindow, ARecordCapturedElsewhereIsNamedByItsInstrument) {
    for (const bool pinned : {true, false}) {
        OfflineWindow o;
        Window& w = *o.window;
        auto record = std::make_shared<Record>();
        ASSERT_EQ(record->readRawDataFile(o.dir.filePath("3.0A-Fast-CH1.csv").toStdString()), 1);
        files::SessionRecord r;
        r.record = record;
        r.source = {"VX2204A", "TCPIP0::10.1.2.3::3000::SOCKET"};
        r.origin = "VX2204A at TCPIP0::10.1.2.3::3000::SOCKET";
        r.sequence = 7;
        files::Session s;
        s.shown = r;
        if (pinned) s.pinned.push_back(r);
        const QString path = o.dir.filePath("elsewhere.korvane");
        files::saveSession(path.toStdString(), s);
        ASSERT_TRUE(w.openSessionFile(path));
        ASSERT_TRUE(waitIdle(w));
        EXPECT_EQ(w.context->sourceLabel->toolTip().toStdString(), r.origin) << pinned;
    }
}

// A decode set up in a panel that was closed when saved: the decoder list
// has not loaded in the window that opens it, so the setup waits (and is what
// a save writes) until the panel opens, then decodes as before.
TEST(SessionWindow, ADecodeSetUpInAClosedPanelWaitsForTheDecodersAndThenDecodes) {
    OfflineWindow first;
    Window& a = *first.window;
    first.load("3.0A-Fast-CH1CH2.csv");
    a.decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !a.decodePanel->busy(); }));
    ASSERT_TRUE(a.decodePanel->choose("uart"));
    a.decodePanel->setRole("rx", "CH2");
    a.decodePanel->setOption(0, "format", "hex");
    a.decodePanel->decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !a.decodePanel->busy(); }));
    ASSERT_FALSE(a.decodePanel->annotations().empty());
    a.decodeBtn->click();  // closed
    const std::string saved = json(a.decodePanel->sessionState());
    const QString path = first.dir.filePath("decode.korvane");
    ASSERT_TRUE(a.saveSession(path));
    ASSERT_TRUE(waitIdle(a));

    OfflineWindow second;
    Window& b = *second.window;
    ASSERT_TRUE(b.openSessionFile(path));
    ASSERT_TRUE(waitIdle(b));
    EXPECT_FALSE(b.decodePanel->active());
    EXPECT_EQ(json(b.decodePanel->sessionState()), saved);
    b.decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return !b.decodePanel->busy() && b.decodePanel->decoderBox->count() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return !b.decodePanel->busy(); }));
    EXPECT_EQ(json(b.decodePanel->sessionState()), saved);
    EXPECT_EQ(b.decodePanel->annotations().size(), a.decodePanel->annotations().size());
    EXPECT_TRUE(second.messages.isEmpty()) << second.messages.join('\n').toStdString();
}

// Sets the session's layout to one a newer Korvane would write.
void makeNewer(const std::string& path, long long layout, const std::string& version) {
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t a = H5Aopen(f, "layout_version", H5P_DEFAULT);
    ASSERT_GE(a, 0);
    H5Awrite(a, H5T_NATIVE_LLONG, &layout);
    H5Aclose(a);
    H5Adelete(f, "korvane_version");
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, version.size());
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t v = H5Acreate2(f, "korvane_version", type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(v, type, version.c_str());
    H5Aclose(v);
    H5Sclose(space);
    H5Tclose(type);
    H5Fclose(f);
}

TEST(SessionWindow, ASessionOfANewerKorvaneIsRefusedInOneLineAndChangesNothing) {
    OfflineWindow first;
    first.load("3.0A-Fast-CH1.csv");
    const QString path = first.dir.filePath("newer.korvane");
    ASSERT_TRUE(first.window->saveSession(path));
    ASSERT_TRUE(waitIdle(*first.window));
    makeNewer(path.toStdString(), 99, "9.9");
    if (HasFatalFailure()) return;

    OfflineWindow second;
    Window& b = *second.window;
    second.load("3.0A-Fast-CH1CH2.csv");
    const auto shown = b.record();
    ASSERT_TRUE(b.openSessionFile(path));
    ASSERT_TRUE(waitIdle(b));
    ASSERT_EQ(second.messages.size(), 1);
    const QString text = second.messages[0];
    EXPECT_FALSE(text.contains('\n')) << text.toStdString();
    EXPECT_TRUE(text.contains("Korvane 9.9")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString("Korvane %1").arg(app::version))) << text.toStdString();
    EXPECT_EQ(b.record(), shown);
    EXPECT_EQ(b.acquisition->history().size(), 1u);
}

TEST(SessionWindow, OpeningAMissingFileSaysSo) {
    OfflineWindow o;
    EXPECT_FALSE(o.window->openSessionFile(o.dir.filePath("gone.korvane")));
    ASSERT_EQ(o.messages.size(), 1);
    EXPECT_TRUE(o.messages[0].endsWith("gone.korvane: file not found")) << o.messages[0].toStdString();
}

// A name typed without the extension gets it: such a file would be listed by
// neither the Open dialog nor taken by `korvane FILE`.
TEST(SessionWindow, ASessionNamedWithoutItsExtensionGetsIt) {
    OfflineWindow o;
    Window& w = *o.window;
    o.load("3.0A-Fast-CH1CH2.csv");
    ASSERT_TRUE(waitIdle(w));
    for (const char* typed : {"bench", "bench.h5"}) {
        o.dialogs->answer = o.dir.filePath(typed);
        w.saveSessionAction->trigger();
        ASSERT_TRUE(waitIdle(w));
        EXPECT_TRUE(QFile::exists(o.dir.filePath(QString(typed) + ".korvane"))) << typed;
    }
    EXPECT_FALSE(QFile::exists(o.dir.filePath("bench")));
    o.dialogs->answer = o.dir.filePath("kept.KORVANE");
    w.saveSessionAction->trigger();
    ASSERT_TRUE(waitIdle(w));
    EXPECT_TRUE(QFile::exists(o.dir.filePath("kept.KORVANE")));
    EXPECT_TRUE(o.messages.isEmpty()) << o.messages.join('\n').toStdString();
}

// `korvane FILE`: the arguments left for the toolkit, and the session taken.
TEST(SessionWindow, ASessionFileOnTheCommandLineIsTakenTheRestGoesToTheToolkit) {
    QTemporaryDir dir;
    const std::string session = dir.filePath("bench.korvane").toStdString();
    const std::string other = dir.filePath("notes.txt").toStdString();
    for (const std::string& p : {session, other}) {
        QFile f(QString::fromStdString(p));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const std::string missing = dir.filePath("missing.korvane").toStdString();
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> taken;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {{"korvane", session}, session, {"korvane"}},
        {{"korvane", "-style", "fusion", session, "-platform", "offscreen"},
         session,
         {"korvane", "-style", "fusion", "-platform", "offscreen"}},
        {{"korvane", other}, std::nullopt, {"korvane", other}},
        {{"korvane", missing}, std::nullopt, {"korvane", missing}},
        {{"korvane", "-style", "fusion"}, std::nullopt, {"korvane", "-style", "fusion"}},
        {{"korvane"}, std::nullopt, {"korvane"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(c.args.size());
        EXPECT_EQ(startup::takeSessionArgument(argc, argv.data()), c.taken) << c.args.back();
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, c.left) << c.args.back();
        EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
    }
}

}  // namespace session_window_test
