// The table of file formats: every row's writer makes what its reader takes
// back, names choose their row, and the rows hold what the front ends show.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>

#include "driver/console.h"
#include "files/formats.h"
#include "record/record.h"
#include "record_fixtures.h"
#include "support/temp_dir.h"
#include "support/throws.h"

namespace {

// The characters pass through unsigned char because std::toupper is undefined for negative values,
// which a plain char can hold for bytes above 127.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// Walks the live table, so a new row is tested without a change here. A row with an image writer
// is checked by its pixels, a row that writes records goes on to the full round trip, and a row
// without a record writer ends early. The folder is made anew for each row, so no file of another
// format can be read by mistake.
TEST(Formats, EveryRowsWriterOutputLoadsBackThroughItsReader) {
    for (const files::Format& f : files::formats()) {
        SCOPED_TRACE(f.id);
        TempDir dir;
        const std::string path = dir.file("DS0001" + f.extensions.front());
        // Compares addresses, not contents: formatOf() must return the table's own row. The file
        // does not exist yet, so the name alone has to decide, in small and in capital letters.
        EXPECT_EQ(files::formatOf(path), &f);
        EXPECT_EQ(files::formatOf(dir.file("DS0001" + upper(f.extensions.front()))), &f);
        if (f.writeImage) {
            QImage image(40, 30, QImage::Format_RGB888);
            image.fill(Qt::darkCyan);
            f.writeImage(image, path);
            // The pixels must match exactly, so the writer has to be lossless. The loaded image is
            // converted first because the image reader may pick another pixel format, and images
            // of different formats do not compare equal.
            EXPECT_EQ(QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB888), image);
        }
        if (!f.writesRecords()) {
            EXPECT_TRUE(f.readable() || f.writeImage) << "a row writes or reads something";
            continue;
        }
        const Record out = capturedRecord("3.0A", 10, 2, 1000);
        {
            // The capture lives in its own block, so it swallows what the writer prints and ends
            // before the checks that follow.
            console::Capture quiet;
            files::write(path, out, {{"VX2204A", "TCPIP0::127.0.0.1::3000::SOCKET"}, {}, {}});
        }
        ASSERT_TRUE(f.readable()) << "what is written is read back";
        Record in;
        {
            console::Capture quiet;
            // load() returns the number of channels it read, 2 for this record, and -1 for a name
            // of no format. ASSERT stops here because the loops below index both slots.
            ASSERT_EQ(files::load(path, in), 2);
        }
        ASSERT_EQ(in.ch_list, out.ch_list);
        for (int s = 0; s < 2; ++s) {
            SCOPED_TRACE(s);
            // The instrument's CSV of several channels is read with the scaling
            // that format has always had; the other formats keep the record's.
            if (!f.instrumentLayout) EXPECT_EQ(in.convertWaveform(s, 1), out.convertWaveform(s, 1));
            ASSERT_EQ(in.iWave[s].size(), out.iWave[s].size());
            // ASSERT ends the test at the first sample that differs, where EXPECT could print a
            // line for each of 1000 samples.
            for (std::size_t i = 0; i < in.iWave[s].size(); ++i) ASSERT_EQ(in.iWave[s][i], out.iWave[s][i]) << i;
        }
        // The model given to the writer comes back only from a row that both stores the source and
        // has a reader for it. For other rows the answer is an empty model and not an error.
        EXPECT_EQ(files::readSource(path).model, f.keepsSource && f.readSource ? "VX2204A" : "");
        if (f.readBytes) {
            // The in-memory reader of a text format reads the same.
            Record fromBytes;
            const std::string bytes = readAll(path);
            console::Capture quiet;
            ASSERT_EQ(files::loadBytes(path, bytes, fromBytes), 2);
            EXPECT_EQ(fromBytes.convertWaveform(1, 1), in.convertWaveform(1, 1));
        }
    }
}

// The ending decides, dot included: "csv" has no dot and "x.csv.bak" ends in something else.
// load() reports such a name by returning -1, while write() throws, so callers have to handle the
// two differently.
TEST(Formats, NamesOfNoFormatAreRefusedByLoadAndByWrite) {
    TempDir dir;
    const Record r = capturedRecord("3.0A", 10, 1, 10);
    for (const char* name : {"x.txt", "csv", "x.csv.bak", "x.png"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        Record in;
        EXPECT_EQ(files::load(path, in), -1);
        // The predicate returns an empty string to accept the message and a complaint to refuse
        // it. The text lists the endings of the record formats in table order, so a new record
        // format changes this expectation.
        EXPECT_TRUE(throwsWhere<std::runtime_error>([&] { files::write(path, r); }, [&](const std::string& text) {
            return text == "Failed to save " + path + ": the name ends in none of .csv, .h5, .sr, .wav"
                       ? std::string()
                       : "unexpected text";
        }));
    }
    // The folder must still be empty, which shows that write() refuses the name before it makes a
    // file.
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(Formats, RowsHoldWhatEveryFrontEndShows) {
    std::set<std::string> ids, extensions;
    const std::string filter = files::loadFilter();
    for (const files::Format& f : files::formats()) {
        SCOPED_TRACE(f.id);
        // insert() reports false in second for a value already present, so this fails on the
        // second row that uses an id. The same is done for extensions over the whole table, since
        // a shared ending would leave formatOf() with two rows to choose from.
        EXPECT_TRUE(ids.insert(f.id).second) << "ids are unique";
        EXPECT_FALSE(f.label.empty());
        EXPECT_NE(f.holds, 0u);
        for (const auto& e : f.extensions) {
            EXPECT_EQ(e.front(), '.');
            EXPECT_TRUE(extensions.insert(e).second) << e << " names one format";
        }
        // A session is opened whole by its own command, not by Load.
        EXPECT_EQ(f.loadPattern.empty(), !f.readable() || (f.holds & files::kSession) != 0);
        if (!f.loadPattern.empty()) EXPECT_NE(filter.find(f.loadPattern), std::string::npos);
        if (f.writesRecords() || f.writeImage) {
            EXPECT_FALSE(f.menuText.empty());
            // Both sides are put in capitals, so the filter may spell the ending in either case.
            // The first extension is the one looked for.
            EXPECT_NE(upper(f.saveFilter).find("*" + upper(f.extensions.front())), std::string::npos) << f.saveFilter;
            EXPECT_FALSE(f.cliOption.empty());
        }
    }
    const auto recording = files::recordingFormats();
    ASSERT_FALSE(recording.empty());
    EXPECT_TRUE(recording.front()->recordingDefault);
    EXPECT_EQ(files::listed({"a"}), "a");
    // Names are joined with commas, but the last is joined with "or". A single name stands alone.
    EXPECT_EQ(files::listed({"a", "b", "c"}), "a, b or c");
}

namespace {

// The table as README.md lists it.
std::string readmeTable() {
    // Builds the text from the same table the program uses, one line per row in table order. The
    // result is compared byte for byte, so a change of spacing or column order here needs the same
    // change in README.md.
    std::string text = "| Format | Extensions | Holds | Load | Save | Window | korvane-cli |\n"
                       "|---|---|---|---|---|---|---|\n";
    for (const files::Format& f : files::formats()) {
        std::string holds;
        // A row can hold several kinds at once. Each set bit adds its name, in this order and not
        // in the order of the bits, with a comma before all but the first.
        const std::pair<unsigned, const char*> kinds[] = {{files::kAnalog, "analog channels"},
                                                          {files::kLogic, "logic channels"},
                                                          {files::kScreenImage, "the plot or the screen"},
                                                          {files::kSession, "a session"}};
        for (const auto& [bit, name] : kinds)
            if (f.holds & bit) holds += (holds.empty() ? "" : ", ") + std::string(name);
        std::string extensions;
        for (const auto& e : f.extensions) extensions += (extensions.empty() ? "`" : ", `") + e + "`";
        std::string menu = f.menuText;
        // Qt menu texts mark the shortcut letter with an ampersand, which must not show up in the
        // README.
        menu.erase(std::remove(menu.begin(), menu.end(), '&'), menu.end());
        // The window column joins "Load", for rows with a load pattern, and the menu text. A row
        // with neither leaves the cell empty, as a missing option does in the last column.
        std::string window = f.loadPattern.empty() ? "" : "Load";
        if (!menu.empty()) window += (window.empty() ? "" : ", ") + menu;
        text += "| " + f.label + " | " + extensions + " | " + holds + " | " + (f.readable() ? "yes" : "") + " | " +
                (f.writesRecords() || f.writeImage ? "yes" : "") + " | " + window +
                " | " + (f.cliOption.empty() ? "" : "`" + f.cliOption + "`") + " |\n";
    }
    return text;
}

}  // namespace

TEST(Formats, TheReadmeListsTheTable) {
    // The variable must be set by whoever starts the test. A missing one fails here at once, since
    // building a string from a null pointer is undefined.
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string readme = readAll(std::string(source) + "/README.md");
    // The table must stand in README.md as one unbroken block. On a mismatch the message prints
    // the expected text, ready to be pasted there.
    EXPECT_NE(readme.find(readmeTable()), std::string::npos) << "README.md's list of formats should read:\n" << readmeTable();
}
