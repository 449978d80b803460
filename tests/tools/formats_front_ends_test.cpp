// Every row of the table of file formats is offered by every front end: the
// window's Save menu and file dialogs, the recording dialog, korvane-cli's help
// and options. (The Python module's share is in tests/python.)
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>

#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/panels/folder_recording.h"
#include "driver/console.h"
#include "files/formats.h"
#include "record/record.h"
#include "support/cli_run.h"
#include "support/file_dialogs.h"
#include "support/header_builder.h"
#include "support/qt_app.h"

namespace {

// A two-channel Fast CSV of format 2.0E, laid out as the CSV writer writes it.
void writeCsv(const std::string& path) {
    HeaderSpec ch1, ch2;
    ch1.vdiv = "2.0", ch1.vpos = "0.0";
    ch2.source = "CH2", ch2.unit = "mV", ch2.vdiv = "0.5", ch2.vpos = "1.0";
    for (HeaderSpec* s : {&ch1, &ch2}) s->hpos = "0.0", s->dt = "1e-3", s->mode = "Fast";
    // The second row holds 3 for CH1 and 80 for CH2. The command line test below expects that 80
    // at iWave[1][1], second channel and second sample, so the two must change together.
    writeAll(path, csvText(csvHeaderLines({headerEntries(ch1), headerEntries(ch2)}), {"1, ,-2, ,", "3, ,80, ,"}));
}

}  // namespace

// Triggers the menu entry of each row and reads back what the scripted dialogs were asked, then
// does the same once for loading.
TEST(FormatFrontEnds, TheWindowOffersEveryRowInItsSaveMenuAndLoadDialog) {
    qapp();
    console::Capture quiet;
    Window w("", nullptr, HostFacts{});
    auto dialogs = std::make_shared<FixedDialogs>();
    w.dialogs = dialogs;
    const QList<QAction*> entries = w.saveBtn->menu()->actions();
    for (const files::Format& f : files::formats()) {
        SCOPED_TRACE(f.id);
        // A row without menu text has no entry to trigger; it passes only if it writes neither
        // records nor images.
        if (f.menuText.empty()) {
            EXPECT_FALSE(f.writesRecords() || f.writeImage) << "what is written is offered";
            continue;
        }
        // Stays null when no action has exactly this text, and the assertion below then ends the
        // test before the pointer is used.
        QAction* entry = nullptr;
        for (QAction* a : entries)
            if (a->text() == QString::fromStdString(f.menuText)) entry = a;
        ASSERT_NE(entry, nullptr);
        // Emptied for each row, so a size of 1 means that this trigger opened one dialog and entry
        // 0 belongs to it.
        dialogs->asked.clear();
        dialogs->answer.clear();  // cancelled: nothing is written
        entry->trigger();
        ASSERT_EQ(dialogs->asked.size(), 1u);
        EXPECT_EQ(dialogs->asked[0].filter.toStdString(), f.saveFilter);
        EXPECT_EQ(dialogs->asked[0].start.toStdString(), f.proposedName);
    }
    dialogs->asked.clear();
    w.loadAction();
    ASSERT_EQ(dialogs->asked.size(), 1u);
    const std::string filter = dialogs->asked[0].filter.toStdString();
    // Loading asks one question for all formats, so each row with a load pattern is looked for in
    // the same filter string.
    for (const files::Format& f : files::formats()) {
        if (f.loadPattern.empty()) continue;
        EXPECT_NE(filter.find(f.loadPattern), std::string::npos) << f.id;
        EXPECT_NE(filter.find(f.listLabel.empty() ? f.label : f.listLabel), std::string::npos) << f.id;
    }
}

TEST(FormatFrontEnds, TheRecordingDialogOffersEveryRecordFormatDefaultFirst) {
    qapp();
    RecordSetupDialog dialog;
    const auto expected = files::recordingFormats();
    // Checked first because the loop uses positions of the expected list to index the box.
    // Position i must match entry i, so the order counts too.
    ASSERT_EQ(dialog.formatBox->count(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dialog.formatBox->itemData(static_cast<int>(i)).toString().toStdString(), expected[i]->id);
        EXPECT_EQ(dialog.formatBox->itemText(static_cast<int>(i)).toStdString(),
                  expected[i]->label + " (" + expected[i]->extensions.front() + ")");
    }
}

class FormatCli : public CliTest {};

TEST_F(FormatCli, HelpNamesEveryRowAndConvertWritesEveryRecordFormatThatLoadsBack) {
    const CliRun help = cli("--help");
    ASSERT_EQ(help.status, 0);
    std::string ids;
    // The bar goes in front of each id but the first: ids a and b give a|b.
    for (const files::Format* f : files::recordingFormats()) ids += (ids.empty() ? "" : "|") + f->id;
    EXPECT_NE(help.out.find("[--format " + ids + "]"), std::string::npos) << help.out;
    writeCsv(path("in.csv"));
    for (const files::Format& f : files::formats()) {
        SCOPED_TRACE(f.id);
        if (!f.cliOption.empty()) EXPECT_NE(help.out.find("[" + f.cliOption + " FILE]"), std::string::npos);
        if (f.readable()) EXPECT_NE(help.out.find(f.extensions.front()), std::string::npos);
        if (!f.writesRecords()) continue;
        EXPECT_NE(help.out.find(f.label), std::string::npos);
        // The extension brings its own dot, so .h5 gives out.h5; the file name is all that tells
        // convert which format to write.
        const std::string out = "out" + f.extensions.front();
        const CliRun to = cli("convert in.csv " + out);
        ASSERT_EQ(to.status, 0) << to.err;
        // A new record for each row, so samples loaded from the previous format cannot satisfy the
        // checks.
        Record back;
        console::Capture quiet;
        ASSERT_EQ(files::load(path(out), back), 2);
        EXPECT_EQ(back.iWave[1][1], 80);
    }
    // What the table does not write, convert refuses with the list it does write.
    const CliRun png = cli("convert in.csv out.png");
    // The extensions are spelled out in the expected message, so another record format in the
    // table means extending this text as well.
    EXPECT_EQ(png.status, 2);
    EXPECT_NE(png.err.find("convert writes a .csv, .h5, .sr or .wav file: out.png"), std::string::npos) << png.err;
}
