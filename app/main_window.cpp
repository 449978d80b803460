#include "app/main_window.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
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

#include "analysis/summary.h"
#include "app/capture_worker.h"
#include "app/cursors.h"
#include "app/folder_recording.h"
#include "app/guard.h"
#include "app/measure_panel.h"
#include "app/progress_panel.h"
#include "app/resource_path.h"
#include "app/session_settings.h"
#include "app/spectrum_view.h"
#include "app/waveform_plot.h"
#include "driver/console.h"
#include "driver/visa/resource_manager.h"
#include "korvane_version.h"

namespace app {
const char* const version = KORVANE_VERSION;
visa::ResourceManager* resourceManager = nullptr;
int baud_rate = 9600;
}  // namespace app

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

// The driver on `session`, or an offline one. A session that opens but fails
// its identification is closed and the window works offline instead of
// ending the program.
std::unique_ptr<Dso> buildDriver(std::unique_ptr<visa::Session> session, const HostFacts& host) {
    auto dso = std::make_unique<Dso>(nullptr, host);
    if (!session) return dso;
    try {
        dso->connect(std::move(session));
    } catch (const std::exception& e) {
        console::line(e.what());
        if (dso->hasSession()) {
            try {
                dso->closeIO();
            } catch (const std::exception& closeError) {
                console::line(closeError.what());
            }
        }
        dso = std::make_unique<Dso>(nullptr, host);
    }
    return dso;
}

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
            session = openSession(interface_name.toStdString(), app::baud_rate);
        } catch (const std::exception& e) {
            console::line(e.what());
        }
    }
    worker = std::make_unique<CaptureWorker>(buildDriver(std::move(session), currentHostFacts()));
    build(interface_name);
}

Window::Window(const QString& interface_name, std::unique_ptr<visa::Session> session,
               const HostFacts& host, QWidget* parent)
    : QMainWindow(parent) {
    worker = std::make_unique<CaptureWorker>(buildDriver(std::move(session), host));
    build(interface_name);
}

// The worker goes first: it stops a running job and ends its thread.
Window::~Window() { worker.reset(); }

void Window::build(const QString& interface_name) {
    dso = &worker->driver();
    // Each record with channels comes with its drawing summary, built beside
    // the capture or load; a capture is also recorded while recording is on.
    worker->prepare = [this](JobResult& result) {
        const Record& r = *result.record;
        const auto home = plot::thinningFactor(r.points_num.value_or(0), static_cast<int>(r.channelCount()));
        result.summary = std::make_shared<const analysis::Summary>(
            analysis::summarize(r, analysis::defaultThreads(), static_cast<std::size_t>(std::max(1, home))));
        if (result.captured) recording->handOver(result.record, *result.captured);
    };
    connected_ = dso->connection_status == 1;
    record = std::make_shared<const Record>();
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
    connectWorker();
    rememberHomeView();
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
    // The record as drawn now (handed over whole: nothing to copy); taken only while the spectrum is shown.
    spectrumView->setRecordSource([this] { return record; });
}

void Window::buildCaptureControls() {
    captureBtn = button("Capture", 100, 50);
    captureBtn->setEnabled(dso->connection_status == 1);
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

    captured_flag = 0;
    timer = new QTimer(this);
    timer->setSingleShot(false);
    timer->setInterval(0);
}

void Window::buildFileControls() {
    saveBtn = button("Save", 100, 50, "Save waveform to CSV file or PNG file.");
    auto* saveMenu = new QMenu(saveBtn);
    csvAction = saveMenu->addAction("&As CSV File");
    h5Action = saveMenu->addAction("&As HDF5 File");
    srAction = saveMenu->addAction("As &sigrok Session");
    wavAction = saveMenu->addAction("As &WAV File");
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
    connect(timer, &QTimer::timeout, this, slot(&Window::timerCapture));
    connect(typeBtn, &QPushButton::clicked, this, slot(&Window::typeAction));
    connect(csvAction, &QAction::triggered, this, slot(&Window::saveCsvAction));
    connect(h5Action, &QAction::triggered, this, slot(&Window::saveHdf5Action));
    connect(srAction, &QAction::triggered, this, [this] {
        guarded([this] { saveOtherAction("DS0001.sr", "sigrok Session(*.sr)"); });
    });
    connect(wavAction, &QAction::triggered, this, [this] {
        guarded([this] { saveOtherAction("DS0001.wav", "WAV File(*.wav)"); });
    });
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
            if (captured_flag == 1) leaveContinuous();
        });
    });
}

// The worker reports by signals, delivered on the GUI thread.
void Window::connectWorker() {
    connect(worker.get(), &CaptureWorker::progressChanged, this, [this] {
        guarded([this] {
            if (!worker->busy()) return;
            const JobProgress p = worker->progress();
            if (!worker->stopRequested() || p.detail.stage == job::Progress::Stage::Draining) progressPanel->update(p);
        });
    });
    connect(worker.get(), &CaptureWorker::finished, this, [this](const JobResult& result) {
        guarded([&] {
            if (job_ == Job::Raw || job_ == Job::Screen)
                captureFinished(result);
            else
                fileJobFinished(result);
        });
    });
    connect(worker.get(), &CaptureWorker::failed, this, [this](const QString& text, bool offline) {
        guarded([&] {
            const bool capturing = job_ == Job::Raw || job_ == Job::Screen;
            // Reported as the toolkit reports an error that ends a handler.
            console::error(text.toStdString());
            if (offline) goOffline();
            if (capturing) {
                captureEnded(false);
            } else {
                // A load that broke off still emptied the record it was to replace.
                const bool load = job_ == Job::Load;
                jobEnded();
                if (load) {
                    replaceRecord(std::make_shared<const Record>());
                    emit recordReady(record);
                }
            }
        });
    });
    connect(worker.get(), &CaptureWorker::stopped, this, [this] {
        guarded([&] {
            if (job_ == Job::Raw || job_ == Job::Screen)
                captureEnded(false);
            else
                jobEnded();
        });
    });
}

bool Window::busy() const { return worker->busy(); }

void Window::updateControls() {
    const bool capturing = worker->busy() && (job_ == Job::Raw || job_ == Job::Screen);
    const bool filing = worker->busy() && !capturing;
    const bool locked = worker->busy() || captured_flag == 1 || quitting_;
    loadBtn->setEnabled(!locked);
    saveBtn->setEnabled(!locked);
    typeBtn->setEnabled(!locked);
    for (QCheckBox* box : {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox})
        if (box) box->setEnabled(typeFlag && !locked);
    // While a capture runs the button stops it; once asked, it waits for the stop.
    captureBtn->setEnabled(connected_ && !filing && !quitting_ && !(capturing && worker->stopRequested()));
    captureBtn->setText(captured_flag == 1 ? "Click to Stop" : capturing ? "Stop" : "Capture");
}

void Window::stopAction() {
    if (!worker->busy() || worker->stopRequested()) return;
    worker->requestStop();
    progressPanel->setText(job_ == Job::Raw || job_ == Job::Screen ? "stopping" : "cancelling");
    updateControls();
}

void Window::replaceRecord(std::shared_ptr<const Record> next, std::shared_ptr<const analysis::Summary> nextSummary) {
    std::shared_ptr<const Record> old = std::move(record);
    std::shared_ptr<const analysis::Summary> oldSummary = std::move(summary);
    record = std::move(next);
    summary = std::move(nextSummary);
    // A big record is freed on the worker thread, never while the window waits.
    worker->release(std::move(old));
    worker->release(std::move(oldSummary));
}

void Window::jobEnded() {
    job_ = Job::None;
    progressPanel->end();
    updateControls();
    if (quitting_) finishQuit();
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
    // The record as drawn (handed over whole, never changed: nothing to copy).
    measurePanel->setRecordSource([this]() -> std::shared_ptr<const Record> {
        if (canvas->graphCount() == 0) return nullptr;
        return record;
    });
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
    cursors->setRecord(canvas->graphCount() > 0 ? record : nullptr);
    measurePanel->recordChanged();
}

void Window::typeAction() {
    if (busy() || captured_flag == 1) return;  // disabled meanwhile; a queued click changes nothing
    typeFlag = !typeFlag;
    typeBtn->setText(typeFlag ? "Raw Data" : "Image");
    csvAction->setEnabled(typeFlag);
    h5Action->setEnabled(typeFlag);
    srAction->setEnabled(typeFlag);
    wavAction->setEnabled(typeFlag);
    typeBtn->setChecked(typeFlag);
    for (QCheckBox* box : {ch1checkBox, ch2checkBox, ch3checkBox, ch4checkBox})
        if (box) box->setEnabled(typeFlag);
}

void Window::quitAction() {
    captured_flag = 0;
    timer->stop();
    if (busy()) {
        // The running job ends first (a block is not drained: the session closes).
        quitting_ = true;
        worker->requestStop(true);
        progressPanel->setText("stopping");
        updateControls();
        return;
    }
    finishQuit();
}

void Window::finishQuit() {
    quitting_ = false;
    if (dso->connection_status == 1) worker->closeSession();
    close();
}
