// The main window: opening with the settings of the resource kind, the driver
// built on the session or offline, the controls per model, mode switch, view
// buttons and Quit.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <qcustomplot.h>

#include <cstdlib>
#include <memory>

#include "app/main_window.h"
#include "driver/resources.h"
#include "driver/console.h"
#include "driver/visa/resource_manager.h"
#include "support/scripted_session.h"
#include "support/qt_app.h"

namespace {

// Builds real Window objects and checks their widgets, with a scripted session in place of an
// instrument. A window gets its session in one of two ways: windowOn hands over a ready one (or
// null for offline), while managerWith and ManagerScope put a fake backend behind
// app::resourceManager and let the window open the resource by name. Identification happens inside
// the Window constructor, so replies, failures, the console capture and the global baud rate must
// be in place before it runs. The window takes over the session, so tests look at it afterwards
// through raw pointers, while it is alive, or through shared flags that outlive it.
const HostFacts kUnixHost{true, "bench", "6.1"};

// Tells, after the driver let go of it, whether the session had been closed.
struct ProbeSession : ScriptedSession {
    using ScriptedSession::ScriptedSession;
    // Shared so that a test can keep a copy and read it after the session is destroyed. The copy
    // has to be taken before the session is moved into a window.
    std::shared_ptr<bool> closedAtEnd = std::make_shared<bool>(false);
    // Stays 0 until a rate is accepted, so 0 in an expectation means that no baud rate was set.
    std::shared_ptr<int> baud = std::make_shared<int>(0);
    bool refuseBaud = false;
    // Runs while the base part still exists, so closed can be read here. The flag is written
    // nowhere else: true proves both that the session was closed and that it was destroyed.
    ~ProbeSession() override { *closedAtEnd = closed; }
    void setBaudRate(int rate) override {
        // Thrown before the rate is stored, so a refused rate leaves baud as it was.
        if (refuseBaud) throw visa::Error("baud rate " + std::to_string(rate) + " refused");
        *baud = rate;
    }
};

// The identification is queued up front, ready for the query the window sends while it is being
// built. The model is the second comma-separated field: "VX1052E" gives
// "MAKER,VX1052E,SN000123,V1.2.3".
std::unique_ptr<ProbeSession> instrument(const std::string& model,
                                         const std::string& name = "TCPIP0::10.0.0.7::3000::SOCKET") {
    auto s = std::make_unique<ProbeSession>(name);
    s->replies.push_back("MAKER," + model + ",SN000123,V1.2.3");
    return s;
}

// A null session gives an offline window. The name only has to match the session's own by
// convention; nothing here compares the two.
std::unique_ptr<Window> windowOn(std::unique_ptr<visa::Session> session,
                                 const QString& name = "TCPIP0::10.0.0.7::3000::SOCKET") {
    return std::make_unique<Window>(name, std::move(session), kUnixHost);
}

// Counts the pointers that are not null, since the window leaves out the boxes of channels the
// model lacks. Each comparison adds 0 or 1, so a two-channel model gives 2.
int channelBoxes(const Window& w) {
    int n = 0;
    for (QCheckBox* box : {w.ch1checkBox, w.ch2checkBox, w.ch3checkBox, w.ch4checkBox}) n += box != nullptr;
    return n;
}

// An unsupported model gets the same controls as an offline window: four channel boxes, but
// Capture disabled.
TEST(MainWindow, ControlsFollowTheModel) {
    struct Case {
        const char* model;
        int boxes;
        bool capture;
    };
    const Case cases[] = {
        {"VX1052E", 2, true},   // group 1
        {"VX1054E", 4, true},   // group 2
        {"VX6152", 2, true},    // group 3
        {"VX51504S", 4, true},  // group 4
        {"XYZ999", 4, false},   // unsupported
    };
    for (const Case& c : cases) {
        console::Capture console;
        auto w = windowOn(instrument(c.model));
        EXPECT_EQ(channelBoxes(*w), c.boxes) << c.model;
        EXPECT_EQ(w->captureBtn->isEnabled(), c.capture) << c.model;
        EXPECT_EQ(w->windowTitle(), "Korvane V1.03 @ TCPIP0::10.0.0.7::3000::SOCKET");
        EXPECT_TRUE(w->ch1checkBox->isChecked());
        EXPECT_FALSE(w->ch2checkBox->isChecked());
    }
}

TEST(MainWindow, OfflineWindowLayout) {
    auto w = windowOn(nullptr, "");
    EXPECT_EQ(w->windowTitle(), "Korvane V1.03 @ ");
    EXPECT_EQ(channelBoxes(*w), 4);
    EXPECT_FALSE(w->ch3checkBox->isChecked());
    EXPECT_FALSE(w->captureBtn->isEnabled());

    // A pixel near the corner lies outside the axes, so it shows the plot's background colour.
    EXPECT_EQ(w->canvas->toPixmap(200, 100).toImage().pixelColor(5, 5), QColor(Qt::white));
    EXPECT_GE(w->canvas->minimumWidth(), 800);
    EXPECT_GE(w->canvas->minimumHeight(), 400);
    EXPECT_TRUE(w->toolbar->isHidden());

    struct Sized {
        QWidget* widget;
        const char* text;
        QSize size;
    };
    const Sized sized[] = {
        {w->zoomBtn, "Zoom", {100, 30}},     {w->panBtn, "Pan", {100, 30}},
        {w->homeBtn, "Home", {100, 30}},     {w->captureBtn, "Capture", {100, 50}},
        {w->typeBtn, "Raw Data", {120, 50}}, {w->ch1checkBox, "CH1", {60, 30}},
        {w->ch4checkBox, "CH4", {60, 30}},   {w->saveBtn, "Save", {100, 50}},
        {w->loadBtn, "Load", {100, 50}},     {w->quitBtn, "Quit", {100, 50}},
    };
    // Equal minimum and maximum sizes pin the widget: a layout can neither stretch nor shrink it.
    for (const Sized& s : sized) {
        EXPECT_EQ(s.widget->minimumSize(), s.size) << s.text;
        EXPECT_EQ(s.widget->maximumSize(), s.size) << s.text;
    }
    EXPECT_EQ(w->typeBtn->toolTip(), "Switch to get raw data or image from DSO.");
    EXPECT_TRUE(w->typeBtn->isCheckable());
    EXPECT_TRUE(w->typeBtn->isChecked());
    // Each tooltip's first line; the key follows on the next.
    EXPECT_EQ(w->saveBtn->toolTip().section('\n', 0, 0), "Save waveform to CSV file or PNG file.");
    EXPECT_EQ(w->loadBtn->toolTip().section('\n', 0, 0), "Load CHx's raw data from file(*.CSV, *.LSF).");
    ASSERT_NE(w->saveBtn->menu(), nullptr);
    const QList<QAction*> entries = w->saveBtn->menu()->actions();
    // Five file formats, one separator and the record entry make 7. It is an assertion because
    // entries 5 and 6 are indexed below.
    ASSERT_EQ(entries.size(), 7);
    EXPECT_EQ(entries.mid(0, 5), (QList<QAction*>{w->csvAction, w->h5Action, w->srAction, w->wavAction, w->pictAction}));
    EXPECT_TRUE(entries[5]->isSeparator());
    EXPECT_EQ(entries[6], w->recordAction);
    EXPECT_EQ(w->csvAction->text(), "&As CSV File");
    EXPECT_EQ(w->h5Action->text(), "As &HDF5 File");
    EXPECT_EQ(w->srAction->text(), "As &sigrok Session");
    EXPECT_EQ(w->wavAction->text(), "As &WAV File");
    EXPECT_EQ(w->pictAction->text(), "&As PNG File");
    EXPECT_EQ(w->recordAction->text(), "&Record to folder...");

    EXPECT_EQ(w->continuousBtn->text(), "Continuous");
    EXPECT_TRUE(w->continuousBtn->isEnabled());
    EXPECT_FALSE(w->continuousBtn->isChecked());
    EXPECT_EQ(w->acquisition->captured_flag, 0);
    EXPECT_FALSE(w->acquisition->timer->isActive());
    EXPECT_FALSE(w->acquisition->timer->isSingleShot());
    // A repeating Qt timer with interval 0 fires whenever the event loop has handled its pending
    // events, so once started it runs as fast as the loop allows until it is stopped.
    EXPECT_EQ(w->acquisition->timer->interval(), 0);
    EXPECT_TRUE(w->typeFlag);
}

TEST(MainWindow, ContinuousTogglesOnEveryClick) {
    // The window's only radio button: a second click must untick it.
    auto w = windowOn(nullptr, "");
    w->continuousBtn->click();
    EXPECT_TRUE(w->continuousBtn->isChecked());
    w->continuousBtn->click();
    EXPECT_FALSE(w->continuousBtn->isChecked());
}

TEST(MainWindow, ModeSwitch) {
    auto w = windowOn(nullptr, "");
    // Dereferences all four boxes without a null check, which holds because an offline window has
    // them all. It cannot be reused for a two-channel model.
    auto boxesEnabled = [&](bool enabled) {
        for (QCheckBox* box : {w->ch1checkBox, w->ch2checkBox, w->ch3checkBox, w->ch4checkBox})
            if (box->isEnabled() != enabled) return false;
        return true;
    };

    // The window starts in raw data mode with the button checked, so the first click leads to
    // image mode. There the data formats and channel boxes are disabled and the PNG entry stays
    // available.
    w->typeBtn->click();
    EXPECT_FALSE(w->typeFlag);
    EXPECT_EQ(w->typeBtn->text(), "Image");
    EXPECT_FALSE(w->typeBtn->isChecked());
    EXPECT_FALSE(w->csvAction->isEnabled());
    EXPECT_FALSE(w->h5Action->isEnabled());
    EXPECT_TRUE(w->pictAction->isEnabled());
    EXPECT_TRUE(boxesEnabled(false));

    w->typeBtn->click();
    EXPECT_TRUE(w->typeFlag);
    EXPECT_EQ(w->typeBtn->text(), "Raw Data");
    EXPECT_TRUE(w->typeBtn->isChecked());
    EXPECT_TRUE(w->csvAction->isEnabled());
    EXPECT_TRUE(w->h5Action->isEnabled());
    EXPECT_TRUE(boxesEnabled(true));
}

// With two channels the switch has to cope with missing CH3 and CH4 boxes, in both directions.
TEST(MainWindow, ModeSwitchOnTwoChannelModel) {
    console::Capture console;
    auto w = windowOn(instrument("VX1072E"));
    w->typeAction();
    EXPECT_FALSE(w->ch1checkBox->isEnabled());
    EXPECT_FALSE(w->ch2checkBox->isEnabled());
    w->typeAction();
    EXPECT_TRUE(w->ch2checkBox->isEnabled());
}

// Identification can fail because the read fails or because the reply cannot be split into fields.
// Both must end in a usable offline window, with the cause printed and the session closed, not in
// an exception.
TEST(MainWindow, FailedIdentificationOpensOffline) {
    struct Case {
        const char* what;
        int failOnRead;
        const char* reply;
        const char* printed;
    };
    const Case cases[] = {
        {"time-out", 1, "", "read timed out"},
        {"reply without a comma", 0, "NOT-AN-ID", "NOT-AN-ID"},
    };
    for (const Case& c : cases) {
        auto session = std::make_unique<ProbeSession>("USB0::0x4B56::0x0101::SN1::INSTR");
        session->failOnRead = c.failOnRead;
        if (*c.reply) session->replies.push_back(c.reply);
        // Copied now because session is empty once it has been moved into the window below.
        auto closedAtEnd = session->closedAtEnd;

        // Created before the window, since the message checked below is printed during
        // construction.
        console::Capture console;
        std::unique_ptr<Window> w;
        ASSERT_NO_THROW(w = windowOn(std::move(session), "USB0::0x4B56::0x0101::SN1::INSTR")) << c.what;
        EXPECT_EQ(w->windowTitle(), "Korvane V1.03 @ USB0::0x4B56::0x0101::SN1::INSTR") << c.what;
        EXPECT_FALSE(w->captureBtn->isEnabled()) << c.what;
        EXPECT_EQ(channelBoxes(*w), 4) << c.what;
        EXPECT_EQ(w->dso->connection_status, 0) << c.what;
        EXPECT_FALSE(w->dso->hasSession()) << c.what;
        EXPECT_NE(console.out().find(c.printed), std::string::npos) << c.what << ": " << console.out();
        // Either closed and released already, or closed when the window goes.
        w.reset();
        EXPECT_TRUE(*closedAtEnd) << c.what;
    }
}

TEST(MainWindow, QuitClosesOnlyAConnectedSession) {
    struct Case {
        const char* model;
        bool closed;
    };
    for (const Case& c : {Case{"VX1104E", true}, Case{"XYZ999", false}}) {
        console::Capture console;
        auto session = instrument(c.model);
        // Stays valid after the move because the window keeps the session alive, even after Quit
        // has hidden it. It must not be used once w is gone.
        auto* probe = session.get();
        auto w = windowOn(std::move(session));
        w->show();
        w->quitBtn->click();
        EXPECT_EQ(probe->closed, c.closed) << c.model;
        EXPECT_FALSE(w->isVisible()) << c.model;
    }
    // Without a session, Quit has nothing to close and just has to close the window.
    auto offline = windowOn(nullptr, "");
    offline->show();
    offline->quitAction();
    EXPECT_FALSE(offline->isVisible());
}

// Zoom works through the selection rectangle and Pan through range dragging. QCustomPlot starts a
// rectangle instead of a drag while a selection mode is set, so switching one on must switch the
// other off; both orders are tried.
TEST(MainWindow, ZoomAndPanAreExclusiveToggles) {
    auto w = windowOn(nullptr, "");
    w->zoomBtn->click();
    EXPECT_TRUE(w->zoomBtn->isChecked());
    EXPECT_EQ(w->canvas->selectionRectMode(), QCP::srmZoom);
    EXPECT_FALSE(w->canvas->interactions().testFlag(QCP::iRangeDrag));

    w->panBtn->click();
    EXPECT_TRUE(w->panBtn->isChecked());
    EXPECT_FALSE(w->zoomBtn->isChecked());
    EXPECT_EQ(w->canvas->selectionRectMode(), QCP::srmNone);
    EXPECT_TRUE(w->canvas->interactions().testFlag(QCP::iRangeDrag));

    // A second click switches Pan off and leaves neither mode on, so the pair is not a plain radio
    // group.
    w->panBtn->click();
    EXPECT_FALSE(w->panBtn->isChecked());
    EXPECT_FALSE(w->canvas->interactions().testFlag(QCP::iRangeDrag));

    w->panBtn->click();
    w->zoomBtn->click();
    EXPECT_FALSE(w->panBtn->isChecked());
    EXPECT_FALSE(w->canvas->interactions().testFlag(QCP::iRangeDrag));
    EXPECT_EQ(w->canvas->selectionRectMode(), QCP::srmZoom);
}

TEST(MainWindow, HomeRestoresTheRememberedView) {
    auto w = windowOn(nullptr, "");
    QCustomPlot* plot = w->canvas;
    // Added before the view is remembered, so that its range is stored with those of the main
    // axes.
    QCPAxis* right = plot->axisRect()->addAxis(QCPAxis::atRight);
    plot->xAxis->setRange(-1, 1);
    plot->yAxis->setRange(-4, 4);
    right->setRange(0, 10);
    w->rememberHomeView();

    plot->xAxis->setRange(0.2, 0.3);
    plot->yAxis->setRange(1, 2);
    right->setRange(5, 6);
    w->homeBtn->click();
    EXPECT_EQ(plot->xAxis->range(), QCPRange(-1, 1));
    EXPECT_EQ(plot->yAxis->range(), QCPRange(-4, 4));
    EXPECT_EQ(right->range(), QCPRange(0, 10));
    // The twin axis moves with zoom and pan like the main one.
    EXPECT_TRUE(plot->axisRect()->rangeZoomAxes(Qt::Vertical).contains(right));
    EXPECT_TRUE(plot->axisRect()->rangeDragAxes(Qt::Vertical).contains(right));

    // An axis removed by a later redraw is skipped, not touched.
    plot->axisRect()->removeAxis(right);
    // removeAxis has deleted the axis, so right dangles from here on and must not be read again.
    EXPECT_NO_THROW(w->homeBtn->click());
}

TEST(SessionSettings, ByResourceKind) {
    struct Case {
        const char* name;
        // An empty optional means that the resource kind asks for no such setting and the session
        // keeps its default.
        std::optional<int> timeout, baud;
        std::optional<char> term;
    };
    const Case cases[] = {
        {"ASRL1::INSTR", 10000, 19200, std::nullopt},
        {"ASRL3::SOCKET", 10000, 19200, std::nullopt},  // first match wins
        {"TCPIP0::1.2.3.4::3000::SOCKET", 5000, std::nullopt, '\n'},
        {"USB0::0x4B56::0x0104::SN::INSTR", 5000, std::nullopt, std::nullopt},
        {"USB0::19286::260::SN::INSTR", std::nullopt, std::nullopt, std::nullopt},
        {"USB0::0x1234::0x0104::SN::INSTR", std::nullopt, std::nullopt, std::nullopt},
        {"GPIB0::7::INSTR", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The rate passed in comes back for ASRL names only. USB names are matched as text: 19286
        // and 260 are 0x4B56 and 0x0104 in decimal, yet that spelling gets no settings.
        SessionSettings s = settingsFor(c.name, 19200);
        EXPECT_EQ(s.timeoutMs, c.timeout) << c.name;
        EXPECT_EQ(s.baudRate, c.baud) << c.name;
        EXPECT_EQ(s.readTermination, c.term) << c.name;
    }
}

// Opens every name as a ProbeSession answering one identification; counts opens.
class ProbeBackend : public visa::Backend {
public:
    // The two flags fail at different stages: refuse makes open itself throw, while refuseBaud
    // lets the session open and fails when its settings are applied.
    explicit ProbeBackend(std::string model, bool refuse = false, bool refuseBaud = false)
        : model_(std::move(model)), refuse_(refuse), refuseBaud_(refuseBaud) {}
    // Claims every name, so the manager can route all the kinds of resource in these tests here.
    bool handles(const std::string&) const override { return true; }
    std::vector<std::string> list() override { return {}; }
    std::unique_ptr<visa::Session> open(const std::string& resource) override {
        if (refuse_) throw visa::Error("Resource " + resource + " is busy");
        auto s = instrument(model_, resource);
        s->refuseBaud = refuseBaud_;
        // Not owned: valid only while the opened session lives. closedAtEnd, shared with the
        // session, can still be read afterwards.
        last = s.get();
        closedAtEnd = s->closedAtEnd;
        return s;
    }
    ProbeSession* last = nullptr;
    std::shared_ptr<bool> closedAtEnd;

private:
    std::string model_;
    bool refuse_;
    bool refuseBaud_;
};

// Installs the manager in the global for the length of a scope. The destructor body clears the
// global before the manager member is destroyed, so the global never points to a dead manager. The
// declared destructor and the unique_ptr member leave the type neither copyable nor movable.
struct ManagerScope {
    explicit ManagerScope(std::unique_ptr<visa::ResourceManager> m) : manager(std::move(m)) {
        app::resourceManager = manager.get();
    }
    ~ManagerScope() { app::resourceManager = nullptr; }
    std::unique_ptr<visa::ResourceManager> manager;
};

// The backend belongs to the manager, so the pointer handed back is good only while the returned
// scope lives.
ManagerScope managerWith(ProbeBackend*& backend, const std::string& model, bool refuse = false) {
    auto b = std::make_unique<ProbeBackend>(model, refuse);
    backend = b.get();
    std::vector<std::unique_ptr<visa::Backend>> list;
    list.push_back(std::move(b));
    // Returned as a temporary, built directly in the caller's variable. A named local would not
    // compile, as the type cannot be moved.
    return ManagerScope(std::make_unique<visa::ResourceManager>(std::move(list)));
}

TEST(MainWindow, OpensTheChosenResourceWithItsSettings) {
    struct Case {
        const char* name;
        int timeout;
        std::optional<char> term;
        int baud;
    };
    const Case cases[] = {
        {"TCPIP0::10.0.0.7::3000::SOCKET", 5000, '\n', 0},
        {"USB0::0x4B56::0x0101::SN1::INSTR", 5000, std::nullopt, 0},
        {"USB0::19286::257::SN1::INSTR", visa::kDefaultTimeoutMs, std::nullopt, 0},
        {"ASRL1::INSTR", 10000, std::nullopt, 38400},
    };
    for (const Case& c : cases) {
        ProbeBackend* backend = nullptr;
        // Declared before the window, so it is destroyed after it: the window and its session go
        // first, then the manager.
        ManagerScope scope = managerWith(backend, "VX1054E");
        // Set for every case, but only the serial resource may use it; the others expect a
        // recorded rate of 0.
        app::baud_rate = 38400;
        console::Capture console;
        Window w(c.name);
        ASSERT_NE(backend->last, nullptr) << c.name;
        EXPECT_EQ(backend->last->timeout(), c.timeout) << c.name;
        EXPECT_EQ(backend->last->readTermination(), c.term) << c.name;
        EXPECT_EQ(*backend->last->baud, c.baud) << c.name;
        // Opening sends the identification query once and nothing else.
        EXPECT_EQ(backend->last->written, std::vector<std::string>{"*IDN?"}) << c.name;
        EXPECT_TRUE(w.captureBtn->isEnabled()) << c.name;
        EXPECT_EQ(w.windowTitle(), QString("Korvane V1.03 @ ") + c.name);
    }
    // Keeps this test's 38400 from reaching tests that run later in the same process.
    app::baud_rate = 9600;
}

TEST(MainWindow, UnopenableResourceOpensOffline) {
    {
        ProbeBackend* backend = nullptr;
        ManagerScope scope = managerWith(backend, "VX1054E", /*refuse=*/true);
        console::Capture console;
        Window w("USB0::0x4B56::0x0101::SN1::INSTR");
        EXPECT_NE(console.out().find("Resource USB0::0x4B56::0x0101::SN1::INSTR is busy"),
                  std::string::npos);
        EXPECT_EQ(w.windowTitle(), "Korvane V1.03 @ USB0::0x4B56::0x0101::SN1::INSTR");
        EXPECT_FALSE(w.captureBtn->isEnabled());
        EXPECT_FALSE(w.dso->hasSession());
    }
    {
        // No resource manager at all (the VISA layer failed at start-up).
        console::Capture console;
        // The scope of the first block has ended and reset the global to null, so this window
        // finds no manager.
        Window w("TCPIP0::10.0.0.7::3000::SOCKET");
        EXPECT_FALSE(console.out().empty());
        EXPECT_FALSE(w.captureBtn->isEnabled());
        EXPECT_EQ(channelBoxes(w), 4);
    }
}

TEST(SessionSettings, FailedSettingClosesTheSession) {
    auto backend = std::make_unique<ProbeBackend>("VX1054E", false, /*refuseBaud=*/true);
    ProbeBackend* probe = backend.get();
    std::vector<std::unique_ptr<visa::Backend>> list;
    list.push_back(std::move(backend));
    visa::ResourceManager manager(std::move(list));

    // A serial name is needed, as other kinds never set a baud rate. The session opens, the rate
    // is refused, and openSession has to close the session before the error reaches the caller.
    EXPECT_THROW(openSession(&manager, "ASRL1::INSTR", 9600), visa::Error);
    // Null would mean that the backend never opened a session, and the next line dereferences it.
    ASSERT_TRUE(probe->closedAtEnd);
    EXPECT_TRUE(*probe->closedAtEnd);
    EXPECT_THROW(openSession(nullptr, "ASRL1::INSTR", 9600), visa::Error);
}

TEST(MainWindow, IconComesFromTheResourceFolder) {
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    if (!source) GTEST_SKIP() << "KORVANE_SOURCE_DIR not set";
    QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(source));
    // Built while the current directory is the source tree, where the icon is looked up. The old
    // directory is restored before the check, so a failed expectation cannot leave it changed.
    auto w = windowOn(nullptr, "");
    QDir::setCurrent(before);
    EXPECT_FALSE(w->windowIcon().isNull());
}

}  // namespace
