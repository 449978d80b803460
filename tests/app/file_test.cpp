// Save and load commands of the main window, without an instrument.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <qcustomplot.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/guard.h"
#include "app/main_window.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "support/file_dialogs.h"
#include "support/header_builder.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/window_idle.h"

namespace {

// A two-channel Fast CSV of format 2.0E, laid out as the CSV writer writes it.
std::string twoChannelCsv(const std::vector<int>& a, const std::vector<int>& b) {
    // Fields left unset here keep the defaults of HeaderSpec. The channels differ in unit, scale
    // and position, so a test that mixed them up would see wrong numbers.
    HeaderSpec ch1, ch2;
    ch1.vdiv = "2.0", ch1.vpos = "0.0";
    ch2.source = "CH2", ch2.unit = "mV", ch2.vdiv = "0.5", ch2.vpos = "1.0";
    for (HeaderSpec* s : {&ch1, &ch2}) s->hpos = "0.0", s->dt = "1e-3", s->mode = "Fast";
    std::vector<std::string> data;
    // Each sample is followed by a blank field, so 10 and 7 become "10, ,7, ,". The loop runs over
    // the length of `a`, so `b` must hold at least as many samples.
    for (std::size_t i = 0; i < a.size(); ++i) data.push_back(std::to_string(a[i]) + ", ," + std::to_string(b[i]) + ", ,");
    // The save tests compare written files with this text byte for byte, so a change of layout
    // here must match what the CSV writer produces.
    return csvText(csvHeaderLines({headerEntries(ch1), headerEntries(ch2)}), data);
}


void writeFile(const QString& name, const std::string& text) { writeAll(name.toStdString(), text); }

// Gives each test a new window and an empty temporary directory. The dialogs object is shared with
// the window: a test sets the answer beforehand and afterwards reads what the command asked.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object has to exist before any widget is built, so this comes ahead of
        // the window.
        qapp();
        console::Capture quiet;
        window = std::make_unique<Window>("", nullptr, HostFacts{});
        // Replaced before any command runs, so a save or load takes its file name from the test
        // instead of waiting for a user.
        window->dialogs = dialogs;
        window->resize(1000, 700);
        window->show();
        ASSERT_TRUE(dir.isValid());
    }
    // Runs a file command with the dialog answering `answer` (what it was asked
    // is kept afresh); returns the command's console text.
    std::string run(void (Window::*command)(), const QString& answer) {
        // Clearing first makes the size of `asked` count the dialogs of this command alone, even
        // after an earlier load in the same test.
        dialogs->asked.clear();
        dialogs->answer = answer;
        console::Capture out;
        (window.get()->*command)();
        // A command may still have work under way when it returns. Waiting inside the capture's
        // scope puts that work's output into the returned text too, and lets the caller check the
        // window straight away.
        EXPECT_TRUE(waitIdle(*window));
        return out.out();
    }
    std::string load(const QString& name) { return run(&Window::loadAction, name); }
    QString path(const char* name) const { return dir.filePath(name); }

    // Declared before the window and so destroyed after it: the directory is removed only once the
    // window is gone.
    QTemporaryDir dir;
    std::unique_ptr<Window> window;
    std::shared_ptr<FixedDialogs> dialogs = std::make_shared<FixedDialogs>();
};

TEST_F(FileTest, LoadOfATwoChannelCsvDrawsBothTraces) {
    writeFile(path("wave.csv"), twoChannelCsv({1, 2, 3, 4}, {-5, -6, -7, -8}));
    const std::string text = load(path("wave.csv"));
    // rfind with position 0 can match only at the start, so this is a test for a prefix; later
    // checks of this form work the same way.
    EXPECT_EQ(text.rfind(path("wave.csv").toStdString() + "\nReading file...\n", 0), 0u) << text;
    EXPECT_NE(text.find("CH1 Units: V\nCH2 Units: mV\n"), std::string::npos) << text;
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].title, "Open File");
    EXPECT_EQ(dialogs->asked[0].start, ".");
    EXPECT_EQ(dialogs->asked[0].filter, "CSV/LSF/HDF5 files (*.CSV *.LSF *.h5);;All files (*.*)");

    EXPECT_EQ(window->record()->ch_list, (std::vector<std::string>{"CH1", "CH2"}));
    ASSERT_EQ(window->canvas->graphCount(), 2);
    EXPECT_EQ(window->canvas->graph(0)->pen().color(), QColor("#C0B020"));
    EXPECT_EQ(window->canvas->graph(1)->pen().color(), QColor("#0060FF"));
    // A raw count is worth vdiv / 25, so the last CH2 sample is -8 * 0.5 / 25 = -0.16. The
    // channel's vertical position of 1.0 is not part of the plotted value.
    EXPECT_FLOAT_EQ(static_cast<float>(window->canvas->graph(1)->data()->at(3)->value), -8 * (0.5f / 25));
    // Four samples 1 ms apart span 4 ms, and with a horizontal position of 0 the axis is centred
    // on zero, hence a left edge of -2 ms.
    EXPECT_DOUBLE_EQ(window->canvas->xAxis->range().lower, -0.002);
}

TEST_F(FileTest, LoadThatDrawsNothing) {
    writeFile(path("wave.csv"), twoChannelCsv({1, 2}, {3, 4}));
    load(path("wave.csv"));
    ASSERT_EQ(window->canvas->graphCount(), 2);
    // The content is the same valid CSV as before, so only the extension can be the reason for the
    // refusal.
    writeFile(path("wave.txt"), twoChannelCsv({1, 2}, {3, 4}));

    struct Case {
        const char* what;
        QString name;
        std::string console;
    };
    // A null QString stands for a cancelled dialog, which still prints the empty name and its
    // newline. A missing file is reported in place of the "Reading file..." line.
    const Case cases[] = {
        {"refused extension", path("wave.txt"), path("wave.txt").toStdString() + "\nReading file...\n"},
        {"missing file", path("gone.csv"), path("gone.csv").toStdString() + "\nFile not found!\n"},
        {"cancelled dialog", QString(), "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.name), c.console) << c.what;
        // A load that fails leaves an empty record while the canvas keeps its graphs, so the plot
        // alone does not tell whether a record is held.
        EXPECT_TRUE(window->record()->ch_list.empty()) << c.what;
        EXPECT_EQ(window->canvas->graphCount(), 2) << c.what;  // the old picture stays
    }
}

TEST_F(FileTest, CsvSaveWritesTheRecordAndLoadsBack) {
    const std::string original = twoChannelCsv({10, -20, 30}, {7, 8, -9});
    writeFile(path("in.csv"), original);
    load(path("in.csv"));

    const std::string text = run(&Window::saveCsvAction, path("out.csv"));
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].title, "Save as");
    EXPECT_EQ(dialogs->asked[0].start, "DS0001");
    EXPECT_EQ(dialogs->asked[0].filter, "Fast CSV File(*.CSV)");
    EXPECT_EQ(text.rfind("--- 26 ['Format,2.0E', 'Memory Length,16', ", 0), 0u) << text;
    EXPECT_NE(text.find("]\nFormat,2.0E,\r\n\n"), std::string::npos) << text;
    // The search starts one character into the first "Format" after the list, past the copy
    // matched above, so it can find only a second one.
    EXPECT_EQ(text.find("Format,2.0E,\r\n", text.find("]\n") + 3), std::string::npos) << "line 0 printed twice";
    // The header lines, line endings and blank fields must all survive the round trip, not just
    // the samples.
    EXPECT_EQ(readAll(path("out.csv").toStdString()), original);

    load(path("out.csv"));
    EXPECT_EQ(window->record()->ch_list, (std::vector<std::string>{"CH1", "CH2"}));
    ASSERT_EQ(window->canvas->graphCount(), 2);
    EXPECT_FLOAT_EQ(static_cast<float>(window->canvas->graph(0)->data()->at(1)->value), -20 * (2.0f / 25));
    // The lower limit is four divisions of 0.5 below zero, moved down by the vertical position of
    // 1.0: -2.0 - 1.0 = -3.0. Position shifts the axis, not the data.
    EXPECT_DOUBLE_EQ(window->canvas->graph(1)->valueAxis()->range().lower, -4 * 0.5 - 1.0);
}

TEST_F(FileTest, Hdf5SaveWritesTheRecordThatLoadsBackAsTheSameCsv) {
    const std::string original = twoChannelCsv({10, -20, 30}, {7, 8, -9});
    writeFile(path("in.csv"), original);
    load(path("in.csv"));

    EXPECT_EQ(run(&Window::saveHdf5Action, path("out.h5")), "Saved waveform to " + path("out.h5").toStdString() + ".\n");
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].title, "Save as");
    EXPECT_EQ(dialogs->asked[0].start, "DS0001.h5");
    EXPECT_EQ(dialogs->asked[0].filter, "HDF5 File(*.h5)");

    // Empties the held record first, so the channels and samples checked below can only have come
    // from the HDF5 file.
    window->acquisition->setRecord(std::make_shared<const Record>());
    const std::string text = load(path("out.h5"));
    EXPECT_EQ(text.rfind(path("out.h5").toStdString() + "\nReading file...\nPlotting waveform...\n", 0), 0u) << text;
    EXPECT_EQ(window->record()->ch_list, (std::vector<std::string>{"CH1", "CH2"}));
    ASSERT_EQ(window->canvas->graphCount(), 2);
    EXPECT_FLOAT_EQ(static_cast<float>(window->canvas->graph(0)->data()->at(1)->value), -20 * (2.0f / 25));
    run(&Window::saveCsvAction, path("back.csv"));
    // Saving the reloaded record as CSV and matching the first file shows that the HDF5 file
    // carries every header field the CSV needs.
    EXPECT_EQ(readAll(path("back.csv").toStdString()), original);
}

TEST_F(FileTest, SavesThatWriteNothing) {
    writeFile(path("in.csv"), twoChannelCsv({1, 2}, {3, 4}));
    // Builds a preparation step that edits a copy of the held record and installs the copy. The
    // returned lambda captures `change` by value because it is called long after this one has
    // returned.
    auto changed = [](std::function<void(Record&)> change) {
        return [change](Window& w) {
            auto record = std::make_shared<Record>(*w.record());
            change(*record);
            w.acquisition->setRecord(record);
        };
    };
    const auto asLoaded = [](Window&) {};
    const auto noChannels = changed([](Record& r) { r.ch_list.clear(); });
    const auto noHeader = changed([](Record& r) { r.info[1].clear(); });
    const std::string noData = "There is no waveform data!\n";
    const std::string noInfo = "Failed to save data, raw data information is required!\n";
    struct Case {
        const char* what;
        void (Window::*save)();
        std::function<void(Window&)> prepare;
        QString answer;
        std::string console;
        std::size_t dialogs;
    };
    // The last column is the number of dialogs expected. Image mode ends an HDF5 save before it
    // asks for a name, so it has 0; missing data or headers are reported only after a name was
    // given, so those have 1.
    const Case cases[] = {
        {"CSV, cancelled dialog", &Window::saveCsvAction, asLoaded, QString(), "", 1},
        {"CSV, no channels", &Window::saveCsvAction, noChannels, path("a.csv"), noData, 1},
        {"CSV, slot without header", &Window::saveCsvAction, noHeader, path("b.csv"), noInfo, 1},
        {"HDF5, cancelled dialog", &Window::saveHdf5Action, asLoaded, QString(), "", 1},
        {"HDF5, image mode", &Window::saveHdf5Action, [](Window& w) { w.typeAction(); }, path("i.h5"), "", 0},
        {"HDF5, no record", &Window::saveHdf5Action, [](Window& w) { w.acquisition->setRecord(std::make_shared<const Record>()); },
         path("a.h5"), noData, 1},
        {"HDF5, slot without header", &Window::saveHdf5Action, noHeader, path("b.h5"), noInfo, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have altered or emptied the record, so each case starts from a new
        // load.
        load(path("in.csv"));
        c.prepare(*window);
        EXPECT_EQ(run(c.save, c.answer), c.console);
        EXPECT_EQ(dialogs->asked.size(), c.dialogs);
        // The image mode case leaves typeFlag false; switching back lets the next case run in raw
        // data mode.
        if (!window->typeFlag) window->typeAction();
    }
    // Checked once after all the cases: a save that fails or is cancelled must not leave even an
    // empty file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"in.csv"});
}

// The save uses the name exactly as given and adds no extension, whereas the load goes by the
// extension and refuses the file despite its valid content.
TEST_F(FileTest, CsvSavedWithoutTheExtensionIsWrittenButRefusedByLoad) {
    writeFile(path("in.csv"), twoChannelCsv({1, 2}, {3, 4}));
    load(path("in.csv"));
    run(&Window::saveCsvAction, path("saved"));
    ASSERT_TRUE(QFile::exists(path("saved")));
    EXPECT_EQ(load(path("saved")), path("saved").toStdString() + "\nReading file...\n");
    EXPECT_TRUE(window->record()->ch_list.empty());
}

// Counts the pixels whose red, green and blue differences from `c` add up to less than 40, which
// lets slightly blended trace pixels count. Against #C0B020 (192, 176, 32), a pixel of (200, 180,
// 40) differs by 8 + 4 + 8 = 20 and counts; white differs by 365 and does not.
int pixelsNear(const QImage& im, QColor c) {
    int count = 0;
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x) {
            const QColor p = im.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 40)
                ++count;
        }
    return count;
}

TEST_F(FileTest, PngInRawDataModeWritesTheFigureAsItStands) {
    // Before anything was drawn: the empty white figure.
    EXPECT_EQ(run(&Window::savePngAction, path("empty.png")), "Saved image to " + path("empty.png").toStdString() + ".\n");
    EXPECT_EQ(dialogs->asked.back().filter, "PNG File(*.png)");
    EXPECT_EQ(dialogs->asked.back().start, "DS0001");
    const QImage empty(path("empty.png"));
    ASSERT_FALSE(empty.isNull());
    EXPECT_EQ(empty.size(), window->canvas->size());
    EXPECT_GT(pixelsNear(empty, QColor(Qt::white)), empty.width() * empty.height() * 9 / 10);

    std::vector<int> a(200), b(200);
    // Two opposed sawtooths with a period of 40 samples: at i = 45 the remainder is 5, giving a =
    // -15 and b = 15. They keep apart for most of the width, so neither trace hides the other.
    for (int i = 0; i < 200; ++i) a[i] = (i % 40) - 20, b[i] = 20 - (i % 40);
    writeFile(path("in.csv"), twoChannelCsv(a, b));
    load(path("in.csv"));
    run(&Window::savePngAction, path("traces.png"));
    const QImage traces(path("traces.png"));
    ASSERT_FALSE(traces.isNull());
    EXPECT_GT(pixelsNear(traces, QColor("#C0B020")), 50);
    EXPECT_GT(pixelsNear(traces, QColor("#0060FF")), 50);
}

TEST_F(FileTest, PngInImageModeWritesTheScreenFirstRowAtTop) {
    QImage screen(800, 480, QImage::Format_RGB888);
    screen.fill(QColor(0, 0, 248));
    // One red row on a blue screen marks the top, so an image saved upside down shows up in the
    // corner pixels checked below.
    for (int x = 0; x < 800; ++x) screen.setPixelColor(x, 0, QColor(248, 0, 0));
    window->typeFlag = false;

    struct Case {
        const char* host;
        QImage held;  // a "pi" host keeps the decoded image flipped
    };
    for (const Case& c : {Case{"unix", screen}, Case{"pi", screen.mirrored(false, true)}}) {
        // The host name decides whether the save flips the image. The "pi" case holds its red row
        // at the bottom, and the file must still have it at the top.
        window->dso->osname = c.host;
        window->acquisition->setImage(c.held);
        const QString name = path(c.host);  // no extension: written as PNG all the same
        EXPECT_EQ(run(&Window::savePngAction, name), "Saved image to " + name.toStdString() + ".\n");
        const QImage saved(name, "PNG");
        ASSERT_EQ(saved.size(), QSize(800, 480)) << c.host;
        EXPECT_EQ(saved.pixelColor(5, 0), QColor(248, 0, 0)) << c.host;
        EXPECT_EQ(saved.pixelColor(5, 479), QColor(0, 0, 248)) << c.host;
        // The flip has to be made on a copy: turning the held image itself would save it upside
        // down the next time.
        EXPECT_EQ(*window->im(), c.held) << c.host;  // left unchanged
    }
}

TEST_F(FileTest, PngInImageModeBeforeAnyScreenWritesNothing) {
    window->typeFlag = false;
    dialogs->answer = path("none.png");
    console::Capture out;
    // Called through guarded rather than run(), because the message is expected on the error
    // stream and run() returns only the standard output.
    guarded([&] { window->savePngAction(); });
    EXPECT_TRUE(waitIdle(*window));
    EXPECT_EQ(out.out(), "");
    EXPECT_FALSE(out.err().empty());
    EXPECT_FALSE(QFile::exists(path("none.png")));

    // A cancelled dialog does nothing in either mode.
    dialogs->answer.clear();
    guarded([&] { window->savePngAction(); });
    EXPECT_TRUE(waitIdle(*window));
    EXPECT_EQ(out.out(), "");
}

TEST_F(FileTest, ADamagedHdf5FileIsOneErrorLineAndTheOldPictureStays) {
    writeFile(path("in.csv"), twoChannelCsv({1, 2, 3, 4}, {-5, -6, -7, -8}));
    load(path("in.csv"));
    run(&Window::saveHdf5Action, path("good.h5"));
    ASSERT_EQ(window->canvas->graphCount(), 2);
    // The first object of the texts' heap claims size 0: libhdf5's walk of it
    // never ended, and the window's load with it.
    std::string bytes = readAll(path("good.h5").toStdString());
    // "GCOL" is the signature that opens an HDF5 global heap collection. Its offset is kept
    // because the expected message names the same address.
    const std::size_t heap = bytes.find("GCOL");
    ASSERT_NE(heap, std::string::npos);
    // The collection's own header takes 16 bytes, so the 16 bytes after it are the header of its
    // first object, size included. Zeroing them keeps the file's length, and the fault is found in
    // the heap rather than as a short file.
    writeFile(path("stuck.h5"), bytes.replace(heap + 16, 16, std::string(16, '\0')));

    dialogs->answer = path("stuck.h5");
    console::Capture out;
    guarded([&] { window->loadAction(); });
    EXPECT_TRUE(waitIdle(*window));
    const std::string err = out.err();
    EXPECT_NE(err.find(path("stuck.h5").toStdString() + ": the HDF5 file is truncated or damaged (root attribute "
                       "\"format\": the heap collection at address " + std::to_string(heap) + " is damaged)\n"),
              std::string::npos)
        << err;
    // Exactly one newline means the failure is reported once, with no further lines from the HDF5
    // library.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(window->canvas->graphCount(), 2);  // the old picture stays
}

TEST_F(FileTest, AFifoIsNeitherLoadedNorReplacedBySaves) {
    const QString fifo = path("pipe.csv"), fifoPng = path("pipe.png");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifoPng.toLocal8Bit().constData(), 0600), 0);
    // Opening the FIFO would block the window; the error says why instead.
    dialogs->answer = fifo;
    console::Capture out;
    guarded([&] { window->loadAction(); });
    EXPECT_TRUE(waitIdle(*window));
    EXPECT_NE(out.err().find("not a regular file"), std::string::npos) << out.err();

    for (bool raw : {true, false}) {
        window->typeFlag = raw;
        // Image mode needs a screen to save; without one the command would fail for that reason
        // and never reach the check of the target.
        window->acquisition->setImage(QImage(800, 480, QImage::Format_RGB888));
        dialogs->answer = fifoPng;
        // A new capture for each pass keeps the messages of the two modes apart, so the second
        // cannot pass on the text of the first.
        console::Capture save;
        guarded([&] { window->savePngAction(); });
        EXPECT_TRUE(waitIdle(*window));
        EXPECT_EQ(save.out(), "");
        EXPECT_NE(save.err().find("Failed to save " + fifoPng.toStdString() + ": not a regular file"),
                  std::string::npos)
            << save.err();
    }
    struct stat st {};
    // An error message alone would not show that the target was left in place, so the path must
    // still be a FIFO and not a regular file written over it.
    EXPECT_TRUE(::stat(fifoPng.toLocal8Bit().constData(), &st) == 0 && S_ISFIFO(st.st_mode));
}

}  // namespace
