#include "app/main_window.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTimer>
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
#include "app/panels/folder_recording.h"
#include "app/panels/measure_panel.h"
#include "app/panels/progress_panel.h"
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

private:
    QCustomPlot* plot_;
    std::vector<std::pair<QPointer<QCPAxis>, QCPRange>> home_;
};

QPushButton* button(const QString& text, int w, int h, const QString& tip = QString()) {
    auto* b = new QPushButton(text);
    b->setFixedSize(w, h);
    if (!tip.isEmpty()) b->setToolTip(tip);
    return b;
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
    if (!interface_name.isEmpty()) {
        try {
            session = openSession(app::resourceManager, interface_name.toStdString(), app::baud_rate);
        } catch (const std::exception& e) {
            console::line(e.what());
        }
    }
    acquisition = std::make_unique<Acquisition>(interface_name.toStdString(), std::move(session), currentHostFacts());
    build(interface_name);
}

Window::Window(const QString& interface_name, std::unique_ptr<visa::Session> session,
               const HostFacts& host, QWidget* parent)
    : QMainWindow(parent) {
    acquisition = std::make_unique<Acquisition>(interface_name.toStdString(), std::move(session), host);
    build(interface_name);
}

// The engine goes first: it stops a running job and ends its thread.
Window::~Window() { acquisition.reset(); }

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
    connectControls();
    followAcquisition();
    rememberHomeView();
    updateControls();
}

void Window::buildCanvas(QWidget* central) {
    canvas = new QCustomPlot;
    canvas->setBackground(Qt::white);
    canvas->setMinimumSize(800, 400);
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
    spectrumBtn = button("Spectrum", 100, 30, "Show the spectrum of the drawn channels under the waveform.");
    spectrumBtn->setCheckable(true);
    spectrumView = new SpectrumView;
    spectrumView->hide();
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
    if (dso->chnum == 4) {
        ch3checkBox = channelBox("CH3", false);
        ch4checkBox = channelBox("CH4", false);
    }
}

void Window::buildFileControls() {
    saveBtn = button("Save", 100, 50, "Save waveform to CSV file or PNG file.");
    auto* saveMenu = new QMenu(saveBtn);
    csvAction = saveMenu->addAction("&As CSV File");
    h5Action = saveMenu->addAction("&As HDF5 File");
    pictAction = saveMenu->addAction("&As PNG File");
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
    viewBox->addWidget(spectrumBtn);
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

    auto* layout = new QVBoxLayout(central);
    layout->addWidget(canvas, 3);
    layout->addWidget(spectrumView, 2);
    buildAnalysisTools(viewBox, layout);
    layout->addLayout(row2);
    layout->addLayout(row3);
    layout->addWidget(recording->panel);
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
    connect(spectrumBtn, &QPushButton::toggled, this, [this](bool on) { guarded([&] { spectrumView->setVisible(on); }); });
    connect(canvas->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), this,
            [this](const QCPRange& r) { guarded([&] { spectrumView->setVisibleRange(r.lower, r.upper); }); });

    auto slot = [this](void (Window::*method)()) {
        return [this, method] { guarded([this, method] { (this->*method)(); }); };
    };
    connect(captureBtn, &QPushButton::clicked, this, slot(&Window::manualCapture));
    connect(continuousBtn, &QRadioButton::clicked, this, slot(&Window::setContinuous));
    connect(typeBtn, &QPushButton::clicked, this, slot(&Window::typeAction));
    connect(csvAction, &QAction::triggered, this, slot(&Window::saveCsvAction));
    connect(h5Action, &QAction::triggered, this, slot(&Window::saveHdf5Action));
    connect(pictAction, &QAction::triggered, this, slot(&Window::savePngAction));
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
// the views follow the record, the controls follow the state, errors and
// outcomes reach the window as well as the console.
void Window::followAcquisition() {
    Acquisition* a = acquisition.get();
    connect(a, &Acquisition::recordChanged, this,
            [this](std::shared_ptr<const Record>, std::shared_ptr<const analysis::Summary>, Acquisition::Change change) {
                guarded([&] { showRecord(change); });
            });
    // The views follow after the plot, so they see the view it drew.
    measurePanel->follow(*a);
    spectrumView->follow(*a);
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
}

void Window::showRecord(Acquisition::Change change) {
    switch (change) {
        case Acquisition::Change::Screen:
            showImage();
            canvas->replot();
            return;
        case Acquisition::Change::Captured:
            drawWaveform(1);
            return;
        case Acquisition::Change::Loaded:
            drawWaveform(0);
            return;
        case Acquisition::Change::Undrawable:
            // The previous picture stays; the cursors read only what is drawn.
            return;
    }
}

// A lost connection stops the user's work: a message; anything else a status line.
void Window::showFailure(const QString& message) {
    statusBar()->showMessage(message, 15000);
    if (acquisition->state() != Acquisition::State::ConnectionLost) return;
    auto* box = new QMessageBox(QMessageBox::Warning, "Connection lost",
                                message + "\n\nCapture opens the instrument again.", QMessageBox::Ok, this);
    box->setObjectName("connectionLostMessage");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

bool Window::busy() const { return acquisition->busy(); }

void Window::updateControls() {
    const Acquisition& a = *acquisition;
    const bool capturing = a.capturing();
    const bool filing = a.busy() && !capturing;
    const bool continuous = a.captured_flag == 1;
    const bool locked = a.busy() || continuous || quitting_;
    const bool lost = a.state() == Acquisition::State::ConnectionLost;
    loadBtn->setEnabled(!locked);
    saveBtn->setEnabled(!locked);
    typeBtn->setEnabled(!locked);
    for (QCheckBox* box : {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox})
        if (box) box->setEnabled(typeFlag && !locked);
    // While a capture runs the button stops it; once asked, it waits for the stop.
    // After a lost connection it opens the instrument again.
    captureBtn->setEnabled((a.connected() || lost) && !filing && !quitting_ && !a.stopRequested());
    captureBtn->setText(continuous ? "Click to Stop" : capturing ? "Stop" : lost ? "Reconnect" : "Capture");
    captureBtn->setToolTip(lost ? QString("Open %1 again and capture").arg(QString::fromStdString(a.resource()))
                                : QString());
    stateLabel->setText(Acquisition::stateText(a.state()));
    if (a.state() == Acquisition::State::Stopping) progressPanel->setText(a.capturing() ? "stopping" : "cancelling");
}

void Window::stopAction() {
    if (!acquisition->busy() || acquisition->stopRequested()) return;
    acquisition->stop();
}

// The Cursors and Measure buttons beside the view buttons; their panels under the plot.
void Window::buildAnalysisTools(QBoxLayout* viewBox, QBoxLayout* layout) {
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
    layout->addWidget(cursors->panel);
    layout->addWidget(measurePanel, 2);
    connect(cursorsBtn, &QPushButton::toggled, this, [this](bool on) { guarded([&] { cursors->setActive(on); }); });
    connect(measureBtn, &QPushButton::toggled, this, [this](bool on) { guarded([&] { measurePanel->setActive(on); }); });
    plot::onViewChanged(*canvas, this, [this](const QCPRange& r) {
        guarded([&] { measurePanel->setVisibleRange(r.lower, r.upper); });
    });
}

void Window::rememberHomeView() {
    static_cast<NavigationTools*>(toolbar)->remember();
    // The plot shows another record or an image.
    cursors->setRecord(canvas->graphCount() > 0 ? record() : nullptr);
}

void Window::typeAction() {
    if (busy() || acquisition->captured_flag == 1) return;  // disabled meanwhile; a queued click changes nothing
    typeFlag = !typeFlag;
    typeBtn->setText(typeFlag ? "Raw Data" : "Image");
    csvAction->setEnabled(typeFlag);
    h5Action->setEnabled(typeFlag);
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
    if (acquisition->capture(captureKind())) progressPanel->begin(typeFlag ? "capturing" : "screen", false);
    updateControls();
}

// ---- files ---------------------------------------------------------------------

void Window::saveCsvAction() {
    if (!typeFlag || busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", "DS0001", "Fast CSV File(*.CSV)");
    if (name.isEmpty()) return;
    if (acquisition->saveCsv(name)) progressPanel->begin("saving", true);
}

void Window::saveHdf5Action() {
    if (!typeFlag || busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", "DS0001.h5", "HDF5 File(*.h5)");
    if (name.isEmpty()) return;
    if (acquisition->saveHdf5(name)) progressPanel->begin("saving", true);
}

void Window::savePngAction() {
    if (busy()) return;
    const QString name = dialogs->saveFileName(this, "Save as", "DS0001", "PNG File(*.png)");
    if (name.isEmpty()) return;
    // Rendering needs the GUI thread; encoding and writing do not.
    const QImage image = typeFlag ? plot::plotImage(*canvas) : files::screenImageForFile(im(), dso->osname);
    if (acquisition->savePng(image, name)) progressPanel->begin("saving", true);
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
    const QString name = dialogs->openFileName(this, "Open File", ".",
                                               "CSV/LSF/HDF5 files (*.CSV *.LSF *.h5);;All files (*.*)");
    console::line(name.toStdString());
    if (name.isEmpty()) return;
    if (acquisition->load(name)) progressPanel->begin("reading file", true);
}

// ---- drawing -------------------------------------------------------------------

int Window::drawWaveform(int mode) {
    // The 5 s waits of a failed drawing are timers, so the window stays live meanwhile.
    const int result = plot::drawWaveform(*canvas, record(), summary());
    if (result == 0) rememberHomeView();
    if (result == -1 && mode == 1 && !retryPending_) {
        retryPending_ = true;
        later(5000, [this] {
            console::line("Trying to plot again!");
            later(5000, [this] {
                retryPending_ = false;
                guarded([this] { drawWaveform(0); });
            });
        });
    }
    return result;
}

void Window::showImage() {
    if (!im()) throw std::runtime_error("No screen image has been decoded yet.");
    plot::showImage(*canvas, *im());
    rememberHomeView();
}

// The selection window's launch: defined here so the dialog never includes
// the main window's header.
void checkInterfaceWindow::start_waveform_window(const QString& interface) {
    auto* window = new Window(interface);
    window->setAttribute(Qt::WA_DeleteOnClose);
    mainWindow = window;
    window->show();
}
