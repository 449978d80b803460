#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QKeySequence>
#include <QShortcut>
#include <QSettings>
#include <QCloseEvent>
#include <QMenuBar>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <exception>
#include <utility>
#include <vector>

#include "acquisition/capture_worker.h"
#include "analysis/summary.h"
#include "app/dialogs/file_dialogs.h"
#include "app/dialogs/interface_window.h"
#include "app/guard.h"
#include "app/panels/cursors.h"
#include "app/panels/decode_panel.h"
#include "app/panels/decode_track.h"
#include "app/panels/folder_recording.h"
#include "app/panels/math_panel.h"
#include "app/panels/measure_panel.h"
#include "app/panels/progress_panel.h"
#include "app/panels/reference_overlays.h"
#include "app/panels/spectrum_view.h"
#include "app/resource_path.h"
#include "driver/console.h"
#include "driver/record_files.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "render/waveform_plot.h"
#include "korvane_version.h"

namespace {

// The hidden navigation tool set bound to the canvas: rectangle zoom, drag
// pan, and the view that Home restores.
class NavigationTools : public QWidget {
public:
    NavigationTools(QCustomPlot* plot, QWidget* parent) : QWidget(parent), plot_(plot) { hide(); }

    void zoom(bool on) { plot_->setSelectionRectMode(on ? QCP::srmZoom : QCP::srmNone); }
    void pan(bool on) { plot_->setInteraction(QCP::iRangeDrag, on); }

    void remember() {
        home_.clear();
        for (QCPAxisRect* rect : plot_->axisRects()) {
            // Every axis of the figure follows zoom and pan, so twin axes stay together.
            rect->setRangeDragAxes(rect->axes(QCPAxis::atBottom | QCPAxis::atTop),
                                   rect->axes(QCPAxis::atLeft | QCPAxis::atRight));
            rect->setRangeZoomAxes(rect->axes(QCPAxis::atBottom | QCPAxis::atTop),
                                   rect->axes(QCPAxis::atLeft | QCPAxis::atRight));
            for (QCPAxis* axis : rect->axes()) home_.emplace_back(axis, axis->range());
        }
    }

    void home() {
        for (const auto& [axis, range] : home_)
            if (axis) axis->setRange(range);
        plot_->replot();
    }

    // Whether the user has zoomed or panned away from the view Home restores.
    bool atHome() const {
        for (const auto& [axis, range] : home_)
            if (axis && axis->range() != range) return false;
        return true;
    }
    // Every axis's range, in the figure's order, to put back on the next record.
    std::vector<QCPRange> view() const {
        std::vector<QCPRange> ranges;
        for (const auto& entry : home_)
            if (entry.first) ranges.push_back(entry.first->range());
        return ranges;
    }
    void show(const std::vector<QCPRange>& ranges) {
        std::size_t i = 0;
        for (QCPAxisRect* rect : plot_->axisRects())
            for (QCPAxis* axis : rect->axes())
                if (i < ranges.size()) axis->setRange(ranges[i++]);
    }

private:
    QCustomPlot* plot_;
    std::vector<std::pair<QPointer<QCPAxis>, QCPRange>> home_;
};

QPushButton* button(const QString& text, int w, int h, const QString& tip = QString()) {
    auto* b = new QPushButton(text);
    b->setFixedSize(w, h);
    if (!tip.isEmpty()) b->setToolTip(tip);
    // Reached by Tab, never by a click: the keys then stay with the plot, and a
    // Space after Load or Save cannot press a button the mouse went to last.
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

// A key added to a tooltip on a line of its own.
QString withKey(const QString& tip, const QKeySequence& key) {
    const QString k = key.toString(QKeySequence::NativeText);
    return tip.isEmpty() ? k : tip + "\n" + k;
}

QCheckBox* channelBox(const QString& text, bool ticked) {
    auto* box = new QCheckBox(text);
    box->setFixedSize(60, 30);
    box->setChecked(ticked);
    return box;
}

}  // namespace

Window::Window(const QString& interface_name, QWidget* parent) : QMainWindow(parent) {
    std::unique_ptr<visa::Session> session;
    std::string failure;
    if (!interface_name.isEmpty()) {
        try {
            session = openSession(app::resourceManager, interface_name.toStdString(), app::baud_rate);
        } catch (const std::exception& e) {
            console::line(e.what());
            failure = e.what();
        }
    }
    auto driver = Acquisition::identify(std::move(session), currentHostFacts(), &failure);
    acquisition = std::make_unique<Acquisition>(interface_name.toStdString(), std::move(driver),
                                                QString::fromStdString(failure));
    build(interface_name);
}

Window::Window(const QString& interface_name, std::unique_ptr<Dso> driver, const QString& failure, QWidget* parent)
    : QMainWindow(parent) {
    acquisition = std::make_unique<Acquisition>(interface_name.toStdString(), std::move(driver), failure);
    build(interface_name);
}

Window::Window(const QString& interface_name, std::unique_ptr<visa::Session> session,
               const HostFacts& host, QWidget* parent)
    : QMainWindow(parent) {
    acquisition = std::make_unique<Acquisition>(interface_name.toStdString(), std::move(session), host);
    build(interface_name);
}

// The engine goes first: it stops a running job and ends its thread.
Window::~Window() {
    // The docks close as the widgets go: that must not call back into a window
    // already half destroyed.
    for (QDockWidget* d : findChildren<QDockWidget*>()) d->toggleViewAction()->disconnect(this);
    acquisition.reset();
}

void Window::build(const QString& interface_name) {
    dso = &acquisition->driver();
    // Reconnecting opens the resource as the selection window did.
    acquisition->openResource = [](const std::string& name) {
        if (app::resourceManager) return openSession(app::resourceManager, name, app::baud_rate);
        // Built on a session handed in (tests, tools): a manager of its own.
        visa::ResourceManager manager;
        return openSession(&manager, name, app::baud_rate);
    };
    dialogs = std::make_shared<FileDialogs>();
    later = [this](int ms, std::function<void()> then) { QTimer::singleShot(ms, this, std::move(then)); };
    message = [this](const QString& title, const QString& text) { showMessageBox(title, text); };

    auto* central = new QWidget(this);
    setCentralWidget(central);
    setWindowTitle(QString("Korvane V%1 @ %2").arg(app::version, interface_name));
    setWindowIcon(QIcon(QString::fromStdString(resource_path("res/korvane.ico"))));

    buildCanvas(central);
    buildViewControls();
    buildCaptureControls();
    buildFileControls();
    buildRecording();
    layOutControls(central);
    buildPanels();
    buildReferences();
    buildSearch();
    connectControls();
    buildKeys();
    buildNavigation();
    buildContext();
    buildHistory();
    buildSessions();
    buildLayoutMemory();
    followAcquisition();
    rememberHomeView();
    updateControls();
    canvas->setFocus();
    // Why there is no instrument, once the window shows (the console said it already).
    const QString why = acquisition->startFailure();
    if (!why.isEmpty()) {
        statusBar()->showMessage(why, 30000);
        captureBtn->setToolTip(why);
        QTimer::singleShot(0, this, [this, why] { guarded([&] { message("No instrument", why); }); });
    }
}

void Window::buildCanvas(QWidget* central) {
    canvas = new QCustomPlot;
    canvas->setBackground(Qt::white);
    canvas->setMinimumSize(800, 400);
    // The plot takes the keys: Space captures, Escape leaves zoom.
    canvas->setFocusPolicy(Qt::StrongFocus);
    // An empty white figure until something is drawn.
    canvas->xAxis->setVisible(false);
    canvas->yAxis->setVisible(false);
    toolbar = new NavigationTools(canvas, central);
}

void Window::buildViewControls() {
    zoomBtn = button("Zoom", 100, 30);
    panBtn = button("Pan", 100, 30);
    homeBtn = button("Home", 100, 30);
    zoomBtn->setCheckable(true);
    panBtn->setCheckable(true);
    spectrumBtn = button("Spectrum", 100, 26, "Show the spectrum of the drawn channels under the waveform.");
    spectrumBtn->setCheckable(true);
    decodeBtn = button("Decode", 100, 26, "Protocol decoders on the record's channels, drawn under the plot.");
    decodeBtn->setCheckable(true);
    spectrumView = new SpectrumView;
}

void Window::buildCaptureControls() {
    captureBtn = button("Capture", 100, 50);
    captureBtn->setEnabled(acquisition->connected());
    continuousBtn = new QRadioButton("Continuous");
    // A lone radio button must untick on a second click, which auto-exclusivity forbids.
    continuousBtn->setAutoExclusive(false);
    continuousBtn->setChecked(false);

    typeBtn = button("Raw Data", 120, 50, "Switch to get raw data or image from DSO.");
    typeBtn->setCheckable(true);
    typeBtn->setChecked(true);

    ch1checkBox = channelBox("CH1", true);
    ch2checkBox = channelBox("CH2", false);
    if (inputChannels(dso->chnum) == 4) {
        ch3checkBox = channelBox("CH3", false);
        ch4checkBox = channelBox("CH4", false);
    }
}

void Window::buildFileControls() {
    saveBtn = button("Save", 100, 50, "Save waveform to CSV file or PNG file.");
    auto* saveMenu = new QMenu(saveBtn);
    for (const auto& format : files::formats())
        if (!format.menuText.empty())
            saveActions_.push_back({&format, saveMenu->addAction(QString::fromStdString(format.menuText))});
    auto actionOf = [this](const char* id) {
        for (const auto& [format, action] : saveActions_)
            if (format->id == id) return action;
        return static_cast<QAction*>(nullptr);
    };
    csvAction = actionOf("csv");
    h5Action = actionOf("h5");
    srAction = actionOf("sr");
    wavAction = actionOf("wav");
    pictAction = actionOf("png");
    saveMenu->addSeparator();
    recordAction = saveMenu->addAction("&Record to folder...");
    saveBtn->setMenu(saveMenu);
    loadBtn = button("Load", 100, 50, "Load CHx's raw data from file(*.CSV, *.LSF).");
    quitBtn = button("Quit", 100, 50);
}

// The canvas on top; below it the view and capture row, then the mode, channel and file row.
void Window::layOutControls(QWidget* central) {
    auto* viewBox = new QHBoxLayout;
    viewBox->addWidget(zoomBtn);
    viewBox->addWidget(panBtn);
    viewBox->addWidget(homeBtn);
    // Spectrum and Decode one above the other, as Cursors and Measure are: the row stays narrow.
    auto* views = new QVBoxLayout;
    views->setSpacing(2);
    views->addWidget(spectrumBtn);
    views->addWidget(decodeBtn);
    viewBox->addLayout(views);
    auto* captureBox = new QHBoxLayout;
    captureBox->addWidget(captureBtn);
    captureBox->addWidget(continuousBtn);
    auto* row2 = new QHBoxLayout;
    row2->addStretch(1);
    row2->addLayout(viewBox);
    row2->addStretch(1);
    row2->addLayout(captureBox);
    row2->addStretch(1);

    auto* channels12 = new QHBoxLayout;
    channels12->addWidget(ch1checkBox);
    channels12->addWidget(ch2checkBox);
    auto* modeBox = new QHBoxLayout;
    modeBox->addWidget(typeBtn);
    modeBox->addLayout(channels12);
    if (ch3checkBox) {
        auto* channels34 = new QHBoxLayout;
        channels34->addWidget(ch3checkBox);
        channels34->addWidget(ch4checkBox);
        modeBox->addLayout(channels34);
    }
    auto* fileBox = new QHBoxLayout;
    fileBox->addWidget(saveBtn);
    fileBox->addWidget(loadBtn);
    fileBox->addWidget(quitBtn);
    auto* row3 = new QHBoxLayout;
    row3->addLayout(modeBox);
    row3->addLayout(fileBox);

    // The plot (and the decode track under it) is the central widget; the
    // controls stand in a fixed bar along the bottom, outside the dock areas,
    // so a dock that opens takes its room from the plot and no control moves.
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 2, 4, 0);
    layout->setSpacing(2);
    layout->addWidget(canvas, 1);
    buildAnalysisTools(viewBox);
    auto* controls = new QWidget;
    controls->setObjectName("controls");
    auto* rows = new QVBoxLayout(controls);
    rows->setContentsMargins(4, 0, 4, 0);
    rows->setSpacing(2);
    rows->addLayout(row2);
    rows->addLayout(row3);
    controlsBar = new QToolBar("Controls", this);
    controlsBar->setObjectName("controlsBar");
    controlsBar->setMovable(false);
    controlsBar->setFloatable(false);
    controlsBar->setContentsMargins(0, 0, 0, 0);
    controlsBar->layout()->setContentsMargins(0, 0, 0, 0);
    controlsBar->toggleViewAction()->setVisible(false);
    controlsBar->addWidget(controls);
    controls->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    addToolBar(Qt::BottomToolBarArea, controlsBar);
    progressPanel = new ProgressPanel;
    statusBar()->addWidget(progressPanel, 1);
    stateLabel = new QLabel;
    statusBar()->addPermanentWidget(stateLabel);
}

// Every slot runs inside guarded(): an error prints on stderr and ends that handler only.
void Window::connectControls() {
    auto* nav = static_cast<NavigationTools*>(toolbar);
    connect(zoomBtn, &QPushButton::toggled, this, [this, nav](bool on) {
        guarded([&] {
            if (on) panBtn->setChecked(false);
            nav->zoom(on);
            spectrumView->setZoom(on);
        });
    });
    connect(panBtn, &QPushButton::toggled, this, [this, nav](bool on) {
        guarded([&] {
            if (on) zoomBtn->setChecked(false);
            nav->pan(on);
            spectrumView->setPan(on);
        });
    });
    connect(homeBtn, &QPushButton::clicked, this, [this, nav] {
        guarded([&] {
            nav->home();
            spectrumView->home();
        });
    });

    auto slot = [this](void (Window::*method)()) {
        return [this, method] { guarded([this, method] { (this->*method)(); }); };
    };
    connect(captureBtn, &QPushButton::clicked, this, slot(&Window::manualCapture));
    connect(continuousBtn, &QRadioButton::clicked, this, slot(&Window::setContinuous));
    connect(typeBtn, &QPushButton::clicked, this, slot(&Window::typeAction));
    for (const auto& [format, action] : saveActions_)
        connect(action, &QAction::triggered, this, [this, format = format] { guarded([this, format] { saveAction(*format); }); });
    connect(loadBtn, &QPushButton::clicked, this, slot(&Window::loadAction));
    connect(quitBtn, &QPushButton::clicked, this, slot(&Window::quitAction));
    connect(progressPanel->cancelBtn, &QPushButton::clicked, this, slot(&Window::stopAction));
}

// Record to folder: its panel (a row under the controls, shown once recording
// starts), its menu entry naming what it does next, and a write failure
// ending continuous capture.
void Window::buildRecording() {
    recording = new FolderRecording(this);
    connect(recordAction, &QAction::triggered, this, [this] { guarded([this] { recordToFolderAction(); }); });
    connect(recording, &FolderRecording::activeChanged, this, [this](bool on) {
        recordAction->setText(on ? "&Stop recording" : "&Record to folder...");
    });
    connect(recording, &FolderRecording::failed, this, [this] {
        guarded([this] {
            if (acquisition->captured_flag == 1) acquisition->leaveContinuous();
            updateControls();
        });
    });
    // A completed capture is queued for the writer on the worker thread.
    acquisition->onCaptured = [rec = recording](std::shared_ptr<const Record> r,
                                                std::chrono::system_clock::time_point captured) {
        rec->handOver(std::move(r), captured);
    };
}

// The engine reports by signals, delivered on the GUI thread: the picture and
// the views follow the record in the order listViews() gives, the controls
// follow the state, errors and outcomes reach the window as well as the console.
void Window::followAcquisition() {
    Acquisition* a = acquisition.get();
    listViews();
    connect(a, &Acquisition::stateChanged, this, [this] { guarded([this] { updateControls(); }); });
    connect(a, &Acquisition::jobEnded, this, [this] {
        guarded([this] {
            progressPanel->end();
            updateControls();
        });
    });
    connect(a, &Acquisition::progressChanged, this, [this] {
        guarded([this] {
            const JobProgress p = acquisition->worker().progress();
            // Each capture of a continuous run is a job of its own: its progress shows too.
            if (!progressPanel->active() && acquisition->capturing()) progressPanel->begin("capturing", false);
            if (!acquisition->stopRequested() || p.detail.stage == job::Progress::Stage::Draining)
                progressPanel->update(p);
        });
    });
    connect(a, &Acquisition::failed, this, [this](const QString& m) { guarded([&] { showFailure(m); }); });
    connect(a, &Acquisition::outcome, this, [this](const QString& text) {
        guarded([&] { statusBar()->showMessage(text, 10000); });
    });
    connect(a, &Acquisition::reconnected, this, [this] { guarded([this] { captureAction(); }); });
    connect(a, &Acquisition::quitReady, this, [this] { close(); });
    followSearch();
    followHistory();
}

void Window::drawRecord(Acquisition::Change change) {
    switch (change) {
        case Acquisition::Change::Screen:
            showImage();
            canvas->replot();
            return;
        case Acquisition::Change::Captured:
            drawKeepingView();
            return;
        case Acquisition::Change::Loaded:
            drawWaveform(0);
            return;
        case Acquisition::Change::Undrawable:
            // The previous picture stays; the cursors read only what is drawn.
            return;
    }
}

bool Window::keepsView(const Record& next) const {
    if (!drawnBase_ || next.channelCount() == 0 || canvas->graphCount() == 0) return false;
    const TimeBase base{next.dt[0], next.points_num.value_or(0)};
    return base == *drawnBase_ && !static_cast<NavigationTools*>(toolbar)->atHome();
}

// A capture with the time base of the traces on show keeps the view the user
// zoomed or panned to (a live signal watched zoomed in); anything else shows
// its first view. The views learn of the view once, when it is final (the
// list holds the ranges set while the record is drawn), so a kept view does
// not count as a change (the statistics go on).
void Window::drawKeepingView() {
    auto* nav = static_cast<NavigationTools*>(toolbar);
    const bool keep = keepsView(*record());
    const std::vector<QCPRange> held = keep ? nav->view() : std::vector<QCPRange>{};
    // A kept view is drawn once, in the view kept: not the Home view first.
    const int result = drawWaveform(1, !keep);
    if (result == 0 && keep) nav->show(held);
    const QCPRange shown = canvas->xAxis->range();
    views.showRange(shown.lower, shown.upper);
    if (result == 0 && keep) canvas->replot(canvas->isVisible() ? QCustomPlot::rpRefreshHint : QCustomPlot::rpQueuedReplot);
}

// What stops the user's action (a load refused, a save that failed, a lost
// connection, a capture that failed) gets a message; each also stays on the
// status line. A failing continuous capture goes on, so it says so there only.
void Window::showFailure(const QString& text) {
    statusBar()->showMessage(text, 15000);
    if (acquisition->state() == Acquisition::State::ConnectionLost) {
        message("Connection lost", text + "\n\nReconnect opens the instrument again.");
        return;
    }
    if (acquisition->captured_flag == 1) return;
    message("Korvane", text);
}

void Window::showMessageBox(const QString& title, const QString& text) {
    if (!messageBox_) {
        messageBox_ = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        messageBox_->setObjectName("failureMessage");
        messageBox_->setModal(false);
    }
    messageBox_->setWindowTitle(title);
    messageBox_->setText(text);
    messageBox_->show();
    messageBox_->raise();
}

bool Window::busy() const { return acquisition->busy(); }

void Window::updateControls() {
    const Acquisition& a = *acquisition;
    const bool capturing = a.capturing();
    const bool filing = a.busy() && !capturing;
    const bool continuous = a.captured_flag == 1;
    const bool locked = a.busy() || continuous || quitting_;
    const bool lost = a.state() == Acquisition::State::ConnectionLost;
    // A button that is disabled under the focus hands it on along the tab
    // chain, which ends on Quit: the next Space would end the program.
    QWidget* focusedBefore = focusWidget();
    loadBtn->setEnabled(!locked);
    saveBtn->setEnabled(!locked);
    typeBtn->setEnabled(!locked);
    for (QCheckBox* box : {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox})
        if (box) box->setEnabled(typeFlag && !locked);
    // While a capture runs the button stops it; once asked, it waits for the stop.
    // After a lost connection it opens the instrument again.
    captureBtn->setEnabled((a.connected() || lost) && !filing && !quitting_ && !a.stopRequested());
    captureBtn->setText(continuous ? "Click to Stop" : capturing ? "Stop" : lost ? "Reconnect" : "Capture");
    const QString keys = withKey(QString(), captureKey->shortcut()) + ", or Space on the plot";
    captureBtn->setToolTip(lost                 ? QString("Open %1 again and capture (%2)")
                                                      .arg(QString::fromStdString(a.resource()), keys)
                           : !a.connected() && !a.startFailure().isEmpty() ? a.startFailure()
                                                                           : keys);
    if (focusWidget() == quitBtn && focusedBefore != quitBtn) canvas->setFocus();
    stateLabel->setText(Acquisition::stateText(a.state()));
    if (a.state() == Acquisition::State::Stopping) progressPanel->setText(a.capturing() ? "stopping" : "cancelling");
}

void Window::stopAction() {
    if (!acquisition->busy() || acquisition->stopRequested()) return;
    acquisition->stop();
}

// The Cursors and Measure buttons beside the view buttons; their panels are docks (buildPanels).
void Window::buildAnalysisTools(QBoxLayout* viewBox) {
    cursorsBtn = button("Cursors", 100, 26, "Two time cursors and two value cursors, dragged with the mouse.");
    measureBtn = button("Measure", 100, 26, "Measurements of every drawn channel from the record's samples.");
    cursorsBtn->setCheckable(true);
    measureBtn->setCheckable(true);
    // One above the other: side by side they would widen the window past the plot's width.
    auto* stack = new QVBoxLayout;
    stack->setSpacing(2);
    stack->addWidget(cursorsBtn);
    stack->addWidget(measureBtn);
    viewBox->addLayout(stack);
    cursors = new CursorTool(canvas, centralWidget());
    measurePanel = new MeasurePanel(centralWidget());
    decodePanel = new DecodePanel(centralWidget());
    decodePanel->attach(canvas);
    centralWidget()->layout()->addWidget(decodePanel->track);  // right under the plot, on its time axis
}

QDockWidget* Window::dock(const QString& title, const QString& name, QWidget* panel, Qt::DockWidgetArea area) {
    auto* d = new QDockWidget(title, this);
    d->setObjectName(name);
    d->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                   QDockWidget::DockWidgetFloatable);
    d->setWidget(panel);
    addDockWidget(area, d);
    d->hide();
    return d;
}

QWidget* Window::scrolled(QWidget* panel) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(panel);
    return area;
}

// The panels share the window with the plot: the spectrum and the cursors'
// readout beside it, the measurement table (wide: a column per channel) and
// the recording row under everything. Each is closed with its button or its
// title bar's close, and can be detached.
void Window::buildPanels() {
    setDockNestingEnabled(true);
    // The side columns run the full height; the bottom docks stand under the plot only.
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    spectrumDock = dock("Spectrum", "spectrumDock", spectrumView, Qt::RightDockWidgetArea);
    cursorsDock = dock("Cursors", "cursorsDock", cursors->panel, Qt::RightDockWidgetArea);
    measureDock = dock("Measure", "measureDock", measurePanel, Qt::BottomDockWidgetArea);
    recordingDock = dock("Recording", "recordingDock", recording->panel, Qt::BottomDockWidgetArea);
    decodeDock = dock("Decode", "decodeDock", decodePanel, Qt::BottomDockWidgetArea);
    // Measure and Decode share their place as tabs: side by side or one above
    // the other they would not fit a 1280 x 800 window with the other panels.
    tabifyDockWidget(measureDock, decodeDock);
    tabifyDockWidget(decodeDock, recordingDock);
    // The panels show inside their docks; the docks are what opens and closes.
    spectrumView->show();
    cursors->panel->show();
    measurePanel->show();
    resizeDocks({spectrumDock, cursorsDock}, {440, 440}, Qt::Horizontal);

    // Button and dock follow each other; the tool is on while its dock is open.
    auto pair = [this](QPushButton* btn, QDockWidget* d, std::function<void(bool)> on) {
        connect(btn, &QPushButton::toggled, this, [d](bool checked) { guarded([&] { d->setVisible(checked); }); });
        connect(d->toggleViewAction(), &QAction::toggled, this, [btn, on](bool shown) {
            guarded([&] {
                const QSignalBlocker quiet(btn);
                btn->setChecked(shown);
                on(shown);
            });
        });
        connect(btn, &QPushButton::toggled, this, [on](bool checked) { guarded([&] { on(checked); }); });
    };
    pair(spectrumBtn, spectrumDock, [](bool) {});
    pair(cursorsBtn, cursorsDock, [this](bool shown) {
        cursors->setActive(shown);
        cursors->panel->show();
        if (shown) cursorsDock->raise();
    });
    pair(measureBtn, measureDock, [this](bool shown) {
        measurePanel->setActive(shown);
        measurePanel->show();
        if (shown) measureDock->raise();
    });
    pair(decodeBtn, decodeDock, [this](bool shown) {
        decodePanel->setActive(shown);
        decodePanel->show();
        if (shown) decodeDock->raise();
    });
    connect(decodePanel, &DecodePanel::failed, this,
            [this](const QString& text) { guarded([&] { statusBar()->showMessage(text, 15000); }); });
    connect(recording, &FolderRecording::activeChanged, this, [this](bool on) {
        if (on) showDock(recordingDock);
    });
    connect(recording, &FolderRecording::failed, this, [this](const QString& text) {
        guarded([&] {
            showDock(recordingDock);
            message("Recording stopped", text);
        });
    });
}

// A dock shown in front of those it shares its place with.
void Window::showDock(QDockWidget* d) {
    d->show();
    d->raise();
}

QAction* Window::windowKey(const QKeySequence& seq, std::function<void()> run) {
    auto* a = new QAction(this);
    a->setShortcut(seq);
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
    connect(a, &QAction::triggered, this, [run] { guarded(run); });
    return a;
}

void Window::buildKeys() {
    auto key = [this](const QKeySequence& seq, std::function<void()> run) { return windowKey(seq, std::move(run)); };
    // Each key acts as a click would: nothing while its control is disabled.
    loadKey = key(QKeySequence::Open, [this] {
        if (loadBtn->isEnabled()) loadAction();
    });
    saveKey = key(QKeySequence::Save, [this] {
        if (saveBtn->isEnabled()) saveAgainAction();
    });
    quitKey = key(QKeySequence(Qt::CTRL + Qt::Key_Q), [this] {
        if (quitBtn->isEnabled()) quitAction();
    });
    captureKey = key(QKeySequence(Qt::Key_F5), [this] {
        if (captureBtn->isEnabled()) captureBtn->click();
    });
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), canvas, nullptr, nullptr, Qt::WidgetShortcut);
    connect(space, &QShortcut::activated, this, [this] {
        guarded([this] {
            if (captureBtn->isEnabled()) captureBtn->click();
        });
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        guarded([this] {
            zoomBtn->setChecked(false);
            spectrumView->setZoom(false);
        });
    });

    // The first lines as they always read; the formats since added (the
    // table's rows beyond the instrument's own) on the next.
    std::vector<std::string> loads, saves;
    for (const files::Format& f : files::formats()) {
        if (f.instrumentLayout) continue;
        if (f.readable()) loads.push_back(f.label + " (*" + f.extensions.front() + ")");
        if (f.writesRecords()) saves.push_back(f.label);
    }
    loadBtn->setToolTip(withKey(loadBtn->toolTip() + QString::fromStdString("\nAlso " + files::listed(loads, " and ") + "."),
                                loadKey->shortcut()));
    saveBtn->setToolTip(withKey(saveBtn->toolTip() + QString::fromStdString("\nAlso " + files::listed(saves, " and ") +
                                                                            ", or every capture to a folder."),
                                saveKey->shortcut()) +
                        " saves in the format used last");
    quitBtn->setToolTip(withKey("Quit", quitKey->shortcut()));
    captureBtn->setToolTip(withKey(QString(), captureKey->shortcut()) + ", or Space on the plot");
    zoomBtn->setToolTip("Drag a rectangle to zoom in; Esc leaves zoom mode.");
    homeBtn->setToolTip("Back to the first view.");
    // The menu shows Ctrl+S beside the format it saves in.
    for (const auto& entry : saveActions_) entry.second->setShortcutContext(Qt::WidgetShortcut);
    csvAction->setShortcut(saveKey->shortcut());
}

namespace {
constexpr int kLayoutVersion = 1;
}  // namespace

// The layout as built is the default; the one the user left comes back over it.
void Window::buildLayoutMemory() {
    defaultState_ = saveState(kLayoutVersion);
    defaultSize_ = sizeHint();
    defaultLayoutAction = viewMenu->addAction("&Default layout");
    defaultLayoutAction->setToolTip("Every panel closed and back in its first place, the window at its first size.");
    connect(defaultLayoutAction, &QAction::triggered, this, [this] { guarded([this] { restoreDefaultLayout(); }); });
    viewMenu->addAction(searchDock->toggleViewAction());
    if (!app::rememberLayout) return;
    QSettings settings;
    restoreGeometry(settings.value("window/geometry").toByteArray());
    restoreState(settings.value("window/state").toByteArray(), kLayoutVersion);
}

void Window::restoreDefaultLayout() {
    restoreState(defaultState_, kLayoutVersion);
    if (isMaximized()) showNormal();
    resize(defaultSize_);
    resizeDocks({spectrumDock, cursorsDock}, {440, 440}, Qt::Horizontal);
}

void Window::closeEvent(QCloseEvent* event) {
    if (app::rememberLayout) {
        QSettings settings;
        settings.setValue("window/geometry", saveGeometry());
        settings.setValue("window/state", saveState(kLayoutVersion));
    }
    QMainWindow::closeEvent(event);
}

void Window::rememberHomeView() { static_cast<NavigationTools*>(toolbar)->remember(); }

void Window::typeAction() {
    if (busy() || acquisition->captured_flag == 1) return;  // disabled meanwhile; a queued click changes nothing
    typeFlag = !typeFlag;
    typeBtn->setText(typeFlag ? "Raw Data" : "Image");
    for (const auto& [format, action] : saveActions_)
        if (format->writesRecords()) action->setEnabled(typeFlag);
    typeBtn->setChecked(typeFlag);
    for (QCheckBox* box : {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox})
        if (box) box->setEnabled(typeFlag);
}

void Window::quitAction() {
    // The engine stops a running job first; quitReady closes the window.
    quitting_ = true;
    updateControls();
    acquisition->quit();
}

// ---- capture -------------------------------------------------------------------

namespace {
bool ticked(const QCheckBox* box) { return box && box->isChecked(); }
}  // namespace

CaptureKind Window::captureKind() const {
    return {typeFlag, {ticked(ch1checkBox), ticked(ch2checkBox), ticked(ch3checkBox), ticked(ch4checkBox)}};
}

void Window::manualCapture() {
    Acquisition& a = *acquisition;
    if (busy()) {
        // The button reads "Stop" or "Click to Stop": the running capture ends
        // here. (It is disabled while a file is loaded or saved.)
        if (!a.capturing()) return;
        if (a.captured_flag == 1) a.leaveContinuous();
        stopAction();
        return;
    }
    if (a.state() == Acquisition::State::ConnectionLost) {
        // Capture after a lost connection opens the instrument again and, once
        // it answers, captures (reconnected -> captureAction).
        a.reconnect();
        return;
    }
    if (continuousBtn->isChecked()) {
        if (a.captured_flag == 0)
            a.startContinuous(captureKind());
        else
            a.leaveContinuous();
        updateControls();
    }
    captureAction();
}

void Window::timerCapture() { acquisition->timerCapture(); }

void Window::setContinuous() {
    if (continuousBtn->isChecked()) return;
    // A capture already running completes as a single one.
    acquisition->leaveContinuous();
    updateControls();
}

void Window::captureAction() {
    if (quitting_) return;
    if (acquisition->capture(captureKind())) {
        // What the last action came to ("Capture stopped") is no longer news.
        statusBar()->clearMessage();
        progressPanel->begin(typeFlag ? "capturing" : "screen", false);
    }
    updateControls();
}

// ---- files ---------------------------------------------------------------------

void Window::saveAction(const files::Format& format) {
    // Records only in raw-data mode, where their entries are enabled; a picture always.
    const bool picture = format.writeImage != nullptr;
    if (busy() || (!picture && !typeFlag)) return;
    const QString name = dialogs->saveFileName(this, "Save as", QString::fromStdString(format.proposedName),
                                               QString::fromStdString(format.saveFilter));
    if (name.isEmpty()) return;
    markLastSave(format);
    if (picture) {
        // Rendering needs the GUI thread; encoding and writing do not.
        const QImage image = typeFlag ? plot::plotImage(*canvas) : files::screenImageForFile(im(), dso->osname);
        if (acquisition->savePng(image, name)) progressPanel->begin("saving", true);
        return;
    }
    std::vector<std::shared_ptr<const ValueChannel>> math;
    if (format.keepsMath) {
        if (mathPanel->busy()) statusBar()->showMessage("Math channels still being computed are not in this file", 10000);
        math = mathPanel->valuesOf(record().get());
    }
    if (acquisition->save(name, format, std::move(math))) progressPanel->begin("saving", true);
}

void Window::saveCsvAction() { saveAction(*files::formatById("csv")); }
void Window::saveHdf5Action() { saveAction(*files::formatById("h5")); }
void Window::savePngAction() { saveAction(*files::formatById("png")); }

void Window::saveAgainAction() {
    // Records only in raw-data mode; in image mode the picture.
    const files::Format* format = lastSave_ ? lastSave_ : files::formatById("csv");
    if (!typeFlag) format = files::formatById("png");
    saveAction(*format);
}

// The menu shows Ctrl+S beside the format it saves in next.
void Window::markLastSave(const files::Format& format) {
    lastSave_ = &format;
    for (const auto& [row, action] : saveActions_) action->setShortcut(row == &format ? saveKey->shortcut() : QKeySequence());
}

void Window::recordToFolderAction() {
    if (recording->active()) {
        recording->stop();
        return;
    }
    if (busy()) return;
    const std::optional<recording::Options> options = recording->ask(this);
    if (!options) return;
    // No job runs while the Save menu is open: the driver's names are settled.
    recording->start(*options, dso->model, dso->resource_name.value_or(""));
}

void Window::loadAction() {
    if (busy()) return;
    const QString name = dialogs->openFileName(this, "Open File", ".", QString::fromStdString(files::loadFilter()));
    console::line(name.toStdString());
    if (name.isEmpty()) return;
    loading_ = name;
    if (acquisition->load(name)) progressPanel->begin("reading file", true);
}

// ---- drawing -------------------------------------------------------------------

int Window::drawWaveform(int mode, bool replot) {
    // The 5 s waits of a failed drawing are timers, so the window stays live meanwhile.
    const int result = plot::drawWaveform(*canvas, record(), summary(), replot);
    if (result == 0) {
        overlays->afterDraw();
        rememberHomeView();
        navigationAfterDraw(true);
        drawnBase_ = TimeBase{record()->dt[0], record()->points_num.value_or(0)};
        drawn_ = canvas->graphCount() > 0 ? record() : nullptr;
    }
    if (result == -1 && mode == 1 && !retryPending_) {
        retryPending_ = true;
        later(5000, [this] {
            console::line("Trying to plot again!");
            later(5000, [this] {
                retryPending_ = false;
                // A drawing of the plot's own, after the views had the record:
                // the cursors, which read only what is drawn, follow it.
                guarded([this] {
                    if (drawWaveform(0) == 0) cursors->setRecord(drawn_);
                });
            });
        });
    }
    return result;
}

void Window::showImage() {
    if (!im()) throw std::runtime_error("No screen image has been decoded yet.");
    plot::showImage(*canvas, *im());
    drawnBase_.reset();
    drawn_.reset();
    rememberHomeView();
    navigationAfterDraw(false);
}

// The selection window's launch: defined here so the dialog never includes
// the main window's header.
// A named resource is opened and identified off the GUI thread first (a
// serial port may wait out its time-out); the selection window stays live
// meanwhile and closes once the main window shows.
void checkInterfaceWindow::start_waveform_window(const QString& interface) {
    auto show = [this](Window* window) {
        window->setAttribute(Qt::WA_DeleteOnClose);
        mainWindow = window;
        window->show();
        // `korvane FILE`: the session opens in the first main window.
        if (!app::sessionAtStart.empty()) {
            const QString session = QString::fromStdString(app::sessionAtStart);
            app::sessionAtStart.clear();
            window->openSessionFile(session);
        }
    };
    if (interface.isEmpty()) {
        show(new Window(interface));
        return;
    }
    openOffThread(interface, [this, interface, show](std::unique_ptr<Dso> driver, const QString& failure) {
        show(new Window(interface, std::move(driver), failure));
        close();
    });
}

#include "moc_main_window.cpp"
