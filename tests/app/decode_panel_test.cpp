// The Decode panel: through the real window on korvane-sim with a bus on its
// channels (captured, decoded, the track under the plot following zoom and
// pan, a new record decoded again), and on its own with records from files
// (Cancel, a new record ending a running decode, settings the decoders refuse).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <memory>
#include <string>
#include <vector>

#include "app/panels/decode_panel.h"
#include "app/panels/decode_track.h"
#include "driver/console.h"
#include "support/qt_app.h"
#include "support/sim_window.h"
#include "support/temp_dir.h"
#include "support/window_idle.h"

namespace {

// The first texts of the annotations of class `cls`, joined by `sep`.
std::string texts(const std::vector<decode::Annotation>& all, const std::string& cls, const std::string& sep = "") {
    std::string out;
    for (const auto& a : all)
        if (a.cls == cls) out += (out.empty() ? "" : sep) + a.texts.at(0);
    return out;
}

std::size_t firstOf(const std::vector<decode::Annotation>& all, const std::string& cls) {
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].cls == cls) return i;
    return all.size();
}

// Counts the decodes the panel reports ended.
struct Ends {
    explicit Ends(DecodePanel* p) { QObject::connect(p, &DecodePanel::finished, [this] { ++count; }); }
    int count = 0;
};

// The window on a simulator with `signals`, its Decode panel open and its decoders loaded.
struct SimDecode {
    explicit SimDecode(std::vector<std::string> args) : sim(std::move(args)) {
        w = openSimWindow(sim, 0);
        w->resize(1200, 900);
        w->show();
        panel = w->decodePanel;
        w->decodeBtn->click();
        EXPECT_TRUE(waitUntil([&] { return !panel->busy() && panel->decoderBox->count() > 0; }));
    }
    void capture() {
        w->captureBtn->click();
        ASSERT_TRUE(waitIdle(*w));
        ASSERT_TRUE(w->record());
    }
    console::Capture quiet;
    SimProcess sim;
    std::unique_ptr<Window> w;
    DecodePanel* panel = nullptr;
};

TEST(DecodeWindow, UartCaptureDecodedOnATrackThatFollowsThePlot) {
    SimDecode s({"--points", "100000", "--signal", "1=uart:115200:Hello"});
    DecodePanel* p = s.panel;
    DecodeTrack* track = p->track;
    Ends ends(p);
    // Nothing decoded yet: the track takes no room under the plot.
    EXPECT_FALSE(track->isVisible());
    ASSERT_TRUE(p->choose("uart"));
    p->setOption(0, "format", "ascii");
    ASSERT_NO_FATAL_FAILURE(s.capture());
    p->decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return ends.count == 1 && !p->busy(); }));
    EXPECT_EQ(p->status->text().toStdString(), std::to_string(p->annotations().size()) + " annotations");
    EXPECT_EQ(texts(p->annotations(), "rx-data").rfind("Hello", 0), 0u) << texts(p->annotations(), "rx-data");

    // The track lies right under the plot and holds a box per annotation.
    QApplication::processEvents();
    EXPECT_TRUE(track->isVisible());
    EXPECT_GE(track->height(), DecodeTrack::kRowHeight);
    EXPECT_EQ(track->mapTo(s.w.get(), QPoint()).y(), s.w->canvas->mapTo(s.w.get(), QPoint()).y() + s.w->canvas->height() +
                                                         s.w->centralWidget()->layout()->spacing());
    EXPECT_EQ(track->boxCount(), p->annotations().size());
    // The whole record in view: the bits, under a pixel each, are merged into marks.
    std::size_t merged = 0;
    for (const auto& b : track->shown()) merged += b.merged;
    EXPECT_GT(merged, 0u);

    // The list filtered to the data bytes; clicking the first zooms the plot to it.
    std::size_t bytes = 0;
    for (const auto& a : p->annotations()) bytes += a.cls == "rx-data";
    p->filterEdit->setText("rx-data");
    ASSERT_TRUE(waitUntil([&] { return p->listedRows() < static_cast<int>(p->annotations().size()); }));
    std::size_t listedData = 0;
    for (int r = 0; r < p->listedRows(); ++r)
        listedData += p->list->model()->index(r, 3).data().toString() == "rx-data";
    EXPECT_EQ(listedData, bytes);
    EXPECT_EQ(static_cast<std::size_t>(p->listedRows()), bytes) << "rx-data-bits are not rx-data";
    int row = 0;
    while (row < p->listedRows() && p->list->model()->index(row, 3).data().toString() != "rx-data") ++row;
    ASSERT_LT(row, p->listedRows());
    emit p->list->clicked(p->list->model()->index(row, 4));
    const decode::Annotation& h = p->annotations()[firstOf(p->annotations(), "rx-data")];
    const QCPRange view = s.w->canvas->xAxis->range();
    EXPECT_LT(view.lower, h.start);
    EXPECT_GT(view.upper, h.end);
    EXPECT_LT(view.size(), 4 * (h.end - h.start));
    QApplication::processEvents();
    EXPECT_EQ(track->lower(), view.lower);
    EXPECT_EQ(track->upper(), view.upper);
    // Zoomed in, the byte's box carries its text where the plot draws its time.
    auto boxOf = [&](std::size_t item) -> const DecodeTrack::Shown* {
        static std::vector<DecodeTrack::Shown> shown;
        shown = track->shown();
        for (const auto& b : shown)
            if (b.item == item && !b.merged) return &b;
        return nullptr;
    };
    const std::size_t hItem = firstOf(p->annotations(), "rx-data");
    const DecodeTrack::Shown* box = boxOf(hItem);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "H");
    const int dx = s.w->canvas->mapToGlobal(QPoint()).x() - track->mapToGlobal(QPoint()).x();
    EXPECT_NEAR(box->x0, s.w->canvas->xAxis->coordToPixel(h.start) + dx, 1);
    EXPECT_NEAR(box->x1, s.w->canvas->xAxis->coordToPixel(h.end) + dx, 1);

    // A pan moves the boxes with the plot.
    const double shift = view.size() / 4;
    s.w->canvas->xAxis->setRange(view.lower + shift, view.upper + shift);
    s.w->canvas->replot();
    QApplication::processEvents();
    EXPECT_EQ(track->lower(), view.lower + shift);
    box = boxOf(hItem);
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->x1, s.w->canvas->xAxis->coordToPixel(h.end) + dx, 1);

    // A new record is decoded again by itself.
    const std::size_t before = p->annotations().size();
    ASSERT_NO_FATAL_FAILURE(s.capture());
    ASSERT_TRUE(waitUntil([&] { return ends.count == 2 && !p->busy(); }));
    EXPECT_EQ(p->annotations().size(), before);
    EXPECT_EQ(texts(p->annotations(), "rx-data").rfind("Hello", 0), 0u);

    // A setting the decoder refuses: on the panel's status and the window's status line.
    p->setOption(0, "baudrate", "fast");
    p->decodeBtn->click();
    EXPECT_NE(p->status->text().indexOf("baudrate"), -1) << p->status->text().toStdString();
    EXPECT_NE(s.w->statusBar()->currentMessage().indexOf("baudrate"), -1);
    EXPECT_FALSE(p->busy());
}

TEST(DecodeWindow, I2cCaptureOnTwoChannels) {
    SimDecode s({"--points", "100000", "--signal", "2=i2c-scl", "--signal", "3=i2c-sda:50:A1B2"});
    DecodePanel* p = s.panel;
    Ends ends(p);
    s.w->ch1checkBox->setChecked(false);
    s.w->ch2checkBox->setChecked(true);
    s.w->ch3checkBox->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(s.capture());
    ASSERT_TRUE(p->choose("i2c"));
    p->setRole("scl", "CH2");
    p->setRole("sda", "CH3");
    p->decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return ends.count == 1 && !p->busy(); }));
    // The read/write bit and the address, then the two bytes, each acknowledged.
    EXPECT_EQ(texts(p->annotations(), "address-write", " ").rfind("Write Address write: 50", 0), 0u);
    EXPECT_EQ(texts(p->annotations(), "ack", " ").rfind("ACK ACK ACK", 0), 0u);
    EXPECT_EQ(texts(p->annotations(), "data-write", " ").rfind("Data write: A1 Data write: B2", 0), 0u);
    EXPECT_EQ(p->track->boxCount(), p->annotations().size());
}

// The track's layout on many annotations: every one in view is drawn or
// counted in a mark, whatever the zoom, and never more marks than pixels.
TEST(DecodeTrackLayout, EveryAnnotationInViewDrawnOrMerged) {
    QWidget holder;
    auto* plot = new QCustomPlot;
    auto* track = new DecodeTrack;
    auto* layout = new QVBoxLayout(&holder);
    layout->addWidget(plot, 1);
    layout->addWidget(track);
    holder.resize(1000, 400);
    track->attach(plot);
    track->setOn(true);
    // 100 000 bytes of 1 us back to back, and one annotation spanning them all in a row of its own.
    std::vector<decode::Annotation> items;
    for (int i = 0; i < 100000; ++i) {
        decode::Annotation a;
        a.start = i * 1e-6;
        a.end = (i + 1) * 1e-6;
        a.decoder = "uart";
        a.classIndex = 0;
        a.texts = {"Byte " + std::to_string(i), "B"};
        items.push_back(a);
    }
    decode::Annotation packet;
    packet.start = 0;
    packet.end = 0.1;
    packet.decoder = "uart";
    packet.classIndex = 1;
    packet.texts = {"Packet"};
    items.insert(items.begin() + 50000, packet);
    track->setRows({{"bytes", "uart", {0}}, {"packets", "uart", {1}}}, &items);
    track->add(0);
    holder.show();
    EXPECT_EQ(track->shownRows(), 2);
    EXPECT_EQ(track->boxCount(), items.size());

    struct Case {
        double t0, t1;
        bool texts;  // the bytes wide enough for a text
    } cases[] = {{-0.01, 0.11, false}, {0.02, 0.03, false}, {0.0500005, 0.0500405, true}, {0.09999, 0.2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t0);
        plot->xAxis->setRange(c.t0, c.t1);
        plot->replot();
        QApplication::processEvents();
        std::size_t bytes = 0, expected = 0, packets = 0, texted = 0;
        int marks = 0;
        for (const auto& a : items)
            if (a.classIndex == 0 && a.end >= c.t0 && a.start <= c.t1) ++expected;
        for (const auto& b : track->shown()) {
            if (b.row == 1) {
                ++packets;
                if (b.x1 - b.x0 > 100) {
                    EXPECT_EQ(b.text, "Packet");
                }
                continue;
            }
            bytes += b.merged ? b.merged : 1;
            marks += b.merged ? 1 : 0;
            // A box cut at the edge of the view may be too narrow for a text.
            if (!b.merged && b.x1 - b.x0 >= 20) {
                EXPECT_EQ(!b.text.isEmpty(), c.texts) << b.text.toStdString();
            }
            texted += !b.text.isEmpty();
        }
        EXPECT_EQ(packets, 1u);
        EXPECT_EQ(bytes, expected);
        EXPECT_LE(marks, track->width());
        EXPECT_EQ(texted > 0, c.texts);
    }
}

// The panel on its own, on records from files.
class DecodePanelAlone : public ::testing::Test {
protected:
    void SetUp() override {
        panel.setActive(true);
        ASSERT_TRUE(waitUntil([&] { return !panel.busy(); }));
        ASSERT_TRUE(panel.choose("uart"));
    }
    static std::shared_ptr<const Record> record(const std::string& options) {
        TempDir dir;
        EXPECT_EQ(makeInstrumentFiles(dir.path.string(), "--format 3.0A " + options), 0);
        auto r = std::make_shared<Record>();
        EXPECT_EQ(r->readRawDataFile(dir.file("3.0A-Fast-CH1CH2CH3CH4.csv")), 4);
        return r;
    }
    console::Capture quiet;
    DecodePanel panel;
};

// Cancel stops a decode between chunks and keeps what was decoded; a new
// record ends a running decode, whose results never show, and is decoded instead.
TEST_F(DecodePanelAlone, CancelAndANewRecordEndARunningDecode) {
    const auto rec = record("--points 400000 --signal 1=uart:115200:Hello_there");
    panel.chunk = 500;
    Ends ends(&panel);
    panel.setRecord(rec);
    panel.decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return ends.count == 1 && !panel.busy(); }));
    const std::size_t all = panel.annotations().size();
    ASSERT_GT(all, 100u);

    panel.decodeBtn->click();
    EXPECT_TRUE(panel.cancelBtn->isEnabled());
    panel.cancelBtn->click();
    ASSERT_TRUE(waitUntil([&] { return ends.count == 2 && !panel.busy(); }));
    EXPECT_TRUE(panel.status->text().startsWith("cancelled: ")) << panel.status->text().toStdString();
    EXPECT_LT(panel.annotations().size(), all);
    EXPECT_FALSE(panel.cancelBtn->isEnabled());

    // Decoding was asked for: the next record is decoded by itself, the running decode dropped.
    panel.decodeBtn->click();
    panel.setRecord(rec);
    ASSERT_TRUE(waitUntil([&] { return ends.count == 3 && !panel.busy(); }));
    EXPECT_EQ(panel.annotations().size(), all);
    EXPECT_EQ(panel.track->boxCount(), all);
    // No record: nothing to show.
    panel.setRecord(nullptr);
    EXPECT_EQ(panel.annotations().size(), 0u);
    EXPECT_EQ(panel.track->boxCount(), 0u);
}

// The status speaks of the record handed over: the decoders loaded before any
// record said "No record", and went on saying it once one came.
TEST_F(DecodePanelAlone, TheStatusSpeaksOfTheRecordHandedOver) {
    EXPECT_EQ(panel.status->text(), "No record");
    panel.setRecord(record("--points 2000"));
    EXPECT_EQ(panel.status->text(), "Pick the channels and Decode.");
    panel.setRecord(nullptr);
    EXPECT_EQ(panel.status->text(), "No record");
}

// A decoder stacked on the first: its options shown beside the first's, its
// annotations listed and given rows of their own.
TEST_F(DecodePanelAlone, StackedDecoder) {
    const auto rec = record("--points 100000 --signal 1=spi-clk --signal 2=spi-mosi:9F000000 --signal 3=spi-miso:FFEF4018 "
                            "--signal 4=spi-cs");
    Ends ends(&panel);
    panel.setRecord(rec);
    ASSERT_TRUE(panel.choose("spi", "spiflash"));
    ASSERT_EQ(panel.optionEditors.size(), 2u);
    EXPECT_TRUE(panel.optionEditors[1].count("chip"));
    EXPECT_EQ(panel.roleBoxes.at("clk")->currentText(), "CH1");
    panel.setRole("mosi", "CH2");
    panel.setRole("miso", "CH3");
    panel.setRole("cs", "CH4");
    panel.decodeBtn->click();
    ASSERT_TRUE(waitUntil([&] { return ends.count == 1 && !panel.busy(); }));
    bool command = false;
    for (const auto& a : panel.annotations()) command = command || (a.decoder == "spiflash" && a.texts.at(0) == "Command: Read identification (RDID)");
    EXPECT_TRUE(command);
    EXPECT_EQ(panel.track->boxCount(), panel.annotations().size());
    EXPECT_GE(panel.track->shownRows(), 3);
}

// A threshold typed in volts (the line swings between about -1.5 V and 1.5 V);
// one above the swing reads a line held low.
TEST_F(DecodePanelAlone, ThresholdInTheChannelsUnit) {
    struct Case {
        const char* threshold;
        bool reads;
    } cases[] = {{"", true}, {"auto", true}, {"0", true}, {" -0.5:0.5 ", true}, {"2.5", false}};
    const auto rec = record("--points 20000 --signal 1=uart:115200:Hi");
    panel.setRecord(rec);
    panel.setRole("rx", "CH1");
    panel.setOption(0, "format", "ascii");
    Ends ends(&panel);
    for (const Case& c : cases) {
        panel.thresholdEdit->setText(c.threshold);
        panel.decodeBtn->click();
        const int expected = ends.count + 1;
        ASSERT_TRUE(waitUntil([&] { return ends.count == expected && !panel.busy(); }));
        EXPECT_EQ(texts(panel.annotations(), "rx-data").rfind("Hi", 0) == 0, c.reads) << c.threshold;
    }
}

TEST_F(DecodePanelAlone, SettingsTheDecodersRefuseAreReported) {
    struct Case {
        const char* name;
        std::string rx, option, value, threshold;
        std::string message;  // the start of what the status says
    } cases[] = {
        {"option of the wrong type", "CH1", "baudrate", "fast", "", "uart option baudrate"},
        {"unreadable threshold", "CH1", "", "", "1.5V", "a threshold takes V or LOW:HIGH"},
        {"threshold band upside down", "CH1", "", "", "2:1", "a threshold LOW:HIGH needs LOW <= HIGH"},
        {"no channel", "", "", "", "", "uart reads no channel"},
        // Found on the decode's thread: a flat channel has no levels.
        {"flat channel", "CH4", "", "", "", "CH4 has no two levels"},
    };
    const auto rec = record("--points 20000 --signal 1=uart:115200:Hi");
    panel.setRecord(rec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(panel.choose("uart"));
        panel.setRole("rx", QString::fromStdString(c.rx));
        if (!c.option.empty()) panel.setOption(0, c.option, QString::fromStdString(c.value));
        panel.thresholdEdit->setText(QString::fromStdString(c.threshold));
        QString said;
        auto link = QObject::connect(&panel, &DecodePanel::failed, [&](const QString& m) { said = m; });
        panel.decodeBtn->click();
        ASSERT_TRUE(waitUntil([&] { return !said.isEmpty() && !panel.busy(); }));
        QObject::disconnect(link);
        EXPECT_EQ(said.toStdString().rfind(c.message, 0), 0u) << said.toStdString();
        EXPECT_EQ(panel.status->text(), said);
        EXPECT_EQ(panel.annotations().size(), 0u);
    }
}

}  // namespace
