// Record to folder in the window: every capture a recording sees is saved
// there (continuous or single), a slow writer makes capture wait instead of
// losing records, a write failure stops recording and continuous capture, and
// Stop or a limit ends recording with a summary line. The real window, a
// korvane-sim and a scratch folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <hdf5.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "acquisition/capture_worker.h"
#include "app/main_window.h"
#include "app/panels/folder_recording.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "files/hdf5file.h"
#include "support/file_size_limit.h"
#include "support/qt_app.h"
#include "support/sim_process.h"
#include "support/sim_window.h"
#include "support/window_idle.h"

namespace {

// The files of a folder by name: the records, with nothing else beside them.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

long long rootInteger(const QString& file, const char* name) {
    long long v = -1;
    const hid_t f = H5Fopen(file.toLocal8Bit().constData(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) return v;
    const hid_t a = H5Aopen(f, name, H5P_DEFAULT);
    if (a >= 0) H5Aread(a, H5T_NATIVE_LLONG, &v), H5Aclose(a);
    H5Fclose(f);
    return v;
}

class RecordWindow : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        ASSERT_TRUE(dir.isValid());
    }

    // Starts recording through the Save menu's entry, with `options` as the dialog's answer.
    void startRecording(Window& w, recording::Options options) {
        w.recording->ask = [options](QWidget*) { return std::optional<recording::Options>(options); };
        w.recordAction->trigger();
        ASSERT_TRUE(w.recording->active());
        EXPECT_EQ(w.recordAction->text(), "&Stop recording");
    }
    // Runs the loop until the recording has ended and its summary is shown.
    bool waitEnded(Window& w) {
        return waitUntil([&] { return !w.recording->active() && w.recording->label->text() == w.recording->summary() &&
                                      !w.recording->summary().isEmpty(); },
                         60000);
    }
    // Ends continuous capture with its button and waits for the last capture.
    void stopContinuous(Window& w) {
        if (w.acquisition->captured_flag == 1) w.captureBtn->click();
        ASSERT_TRUE(waitIdle(w));
    }

    recording::Options options(const char* extension) const {
        recording::Options o;
        o.folder = dir.path().toStdString();
        o.extension = extension;
        return o;
    }

    QTemporaryDir dir;
};

TEST_F(RecordWindow, ContinuousCaptureIsRecordedToHdf5UntilTheRecordLimit) {
    SimProcess sim({"--points", "10000"});
    auto w = openWindow(sim);
    console::Capture out;
    recording::Options o = options("h5");
    o.maxRecords = 3;
    startRecording(*w, o);
    EXPECT_TRUE(w->recording->panel->isVisibleTo(w.get()));
    EXPECT_EQ(w->recording->label->text(), "Recording: 0 saved, 0.0 MB to " + dir.path() + " (HDF5)")
        << w->recording->label->text().toStdString();

    w->continuousBtn->setChecked(true);
    w->captureBtn->click();
    ASSERT_TRUE(waitEnded(*w));
    // The limit ends recording only; capture goes on until it is stopped.
    EXPECT_EQ(w->acquisition->captured_flag, 1);
    stopContinuous(*w);

    const QString summary = w->recording->summary();
    EXPECT_TRUE(summary.startsWith("Recording ended at its limit: 3 records (") &&
                summary.endsWith(" MB) saved in " + dir.path() + "."))
        << summary.toStdString();
    EXPECT_NE(out.out().find(summary.toStdString()), std::string::npos);
    EXPECT_EQ(w->recordAction->text(), "&Record to folder...");

    const QStringList names = filesIn(dir.path());
    ASSERT_EQ(names.size(), 3) << names.join(" ").toStdString();
    const QRegularExpression pattern("^DS00000(\\d)_\\d{8}T\\d{6}\\.\\d{3}Z\\.h5$");
    for (int i = 0; i < names.size(); ++i) {
        const auto m = pattern.match(names[i]);
        ASSERT_TRUE(m.hasMatch()) << names[i].toStdString();
        EXPECT_EQ(m.captured(1).toInt(), i + 1);
        const QString file = dir.filePath(names[i]);
        EXPECT_EQ(rootInteger(file, "sequence"), i + 1);
        Record loaded;
        ASSERT_EQ(hdf5file::read(file.toStdString(), loaded), 1) << names[i].toStdString();
        EXPECT_EQ(loaded.ch_list, std::vector<std::string>{"CH1"});
        EXPECT_EQ(loaded.iWave[0].size(), 10000u);
        EXPECT_EQ(hdf5file::readSource(file.toStdString()).resource, sim.resource());
    }
}

TEST_F(RecordWindow, SingleCapturesToCsvUntilStopThenANewRecordingGoesOnNumbering) {
    SimProcess sim({"--points", "2000"});
    auto w = openWindow(sim);
    console::Capture out;
    startRecording(*w, options("csv"));
    for (int i = 0; i < 2; ++i) {
        w->captureBtn->click();
        ASSERT_TRUE(waitIdle(*w));
    }
    ASSERT_TRUE(waitUntil([&] { return w->recording->label->text().startsWith("Recording: 2 saved"); }, 30000))
        << w->recording->label->text().toStdString();
    w->recording->stopBtn->click();
    ASSERT_TRUE(waitEnded(*w));
    EXPECT_TRUE(w->recording->summary().startsWith("Recording ended: 2 records ("))
        << w->recording->summary().toStdString();

    // Not recording: a capture saves nothing.
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    QStringList names = filesIn(dir.path());
    ASSERT_EQ(names.size(), 2);
    EXPECT_TRUE(names[0].startsWith("DS000001_") && names[0].endsWith(".csv"));
    EXPECT_TRUE(names[1].startsWith("DS000002_") && names[1].endsWith(".csv"));
    // The file is the record that was captured: it loads back with its codes.
    Record loaded;
    ASSERT_EQ(loaded.readRawDataFile(dir.filePath(names[1]).toStdString()), 1);
    EXPECT_EQ(loaded.iWave[0].size(), 2000u);

    // A second recording into the same folder never takes a name twice.
    startRecording(*w, options("csv"));
    w->captureBtn->click();
    ASSERT_TRUE(waitIdle(*w));
    w->recordAction->trigger();  // "Stop recording"
    ASSERT_TRUE(waitEnded(*w));
    names = filesIn(dir.path());
    ASSERT_EQ(names.size(), 3);
    EXPECT_TRUE(names[2].startsWith("DS000003_")) << names[2].toStdString();
}

TEST_F(RecordWindow, ASlowWriterMakesCaptureWaitAndNoRecordIsLost) {
    SimProcess sim({"--points", "10000"});
    auto w = openWindow(sim);
    console::Capture out;
    // Each file takes 300 ms and the queue holds one record: capture soon waits for the disk.
    w->recording->saverFor = [](const std::string& ext, const std::string& model, const std::string& resource) {
        recording::SaveFn save = recording::saverFor(ext, model, resource);
        return [save](const Record& r, const std::string& path, const recording::Stamp& s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            save(r, path, s);
        };
    };
    recording::Options o = options("h5");
    o.queueBytes = 1;
    startRecording(*w, o);
    w->continuousBtn->setChecked(true);
    w->captureBtn->click();

    bool waitingSeen = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The record being written counts as queued, beside the one waiting behind it.
            if (w->recording->label->text().contains("writer behind: 2 records queued")) waitingSeen = w->busy();
            return waitingSeen;
        },
        60000))
        << w->recording->label->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return w->recording->label->text().contains("4 saved"); }, 60000));
    w->recording->stopBtn->click();
    ASSERT_TRUE(waitEnded(*w));
    stopContinuous(*w);

    // Every record handed over was saved, in sequence, and nothing else is there.
    const QRegularExpression count("^Recording ended: (\\d+) records \\(");
    const auto m = count.match(w->recording->summary());
    ASSERT_TRUE(m.hasMatch()) << w->recording->summary().toStdString();
    const QStringList names = filesIn(dir.path());
    ASSERT_EQ(names.size(), m.captured(1).toInt());
    for (int i = 0; i < names.size(); ++i)
        EXPECT_TRUE(names[i].startsWith(QString("DS%1_").arg(i + 1, 6, 10, QChar('0'))) && names[i].endsWith(".h5"))
            << names[i].toStdString();
}

TEST_F(RecordWindow, AWriteFailureStopsRecordingAndContinuousCaptureAndKeepsTheRecord) {
    SimProcess sim({"--points", "100000"});
    auto w = openWindow(sim);
    console::Capture out;
    for (const char* extension : {"h5", "csv"}) {
        SCOPED_TRACE(extension);
        FileSizeLimit limit(16 * 1024);
        startRecording(*w, options(extension));
        w->continuousBtn->setChecked(true);
        w->captureBtn->click();
        ASSERT_TRUE(waitEnded(*w));
        ASSERT_TRUE(waitIdle(*w));
        limit.lift();

        const QString summary = w->recording->summary();
        EXPECT_TRUE(summary.startsWith("Recording stopped: ")) << summary.toStdString();
        EXPECT_TRUE(summary.contains(QRegularExpression("DS000001_\\S+\\." + QString(extension)))) << summary.toStdString();
        EXPECT_TRUE(summary.contains(QRegularExpression("\\. 0 records saved, \\d+ records? not saved\\.$")))
            << summary.toStdString();
        EXPECT_NE(out.err().find(summary.toStdString()), std::string::npos);
        // Continuous capture stopped with it.
        EXPECT_EQ(w->acquisition->captured_flag, 0);
        EXPECT_EQ(w->captureBtn->text(), "Capture");
        EXPECT_TRUE(w->saveBtn->isEnabled());
        // No file under a final name, no temporary file left behind.
        EXPECT_TRUE(filesIn(dir.path()).isEmpty()) << filesIn(dir.path()).join(" ").toStdString();

        // The record on show stays, and Save still writes it.
        ASSERT_EQ(w->record()->ch_list, std::vector<std::string>{"CH1"});
        QTemporaryDir elsewhere;
        auto dialogs = std::make_shared<FixedDialogs>();
        dialogs->answer = elsewhere.filePath("kept.csv");
        w->dialogs = dialogs;
        w->saveCsvAction();
        ASSERT_TRUE(waitIdle(*w));
        EXPECT_TRUE(QFile::exists(dialogs->answer));
        w->continuousBtn->setChecked(false);
    }
}

}  // namespace
