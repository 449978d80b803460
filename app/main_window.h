// The main window: the plot canvas and the controls; capture, drawing and the
// file commands are implemented in capture_control.cpp, waveform_plot.cpp and
// file_commands.cpp. Instrument work, loads and saves run on the capture
// worker's thread (capture_worker.h); the window holds the record they hand
// over and never waits for them.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "driver/dso.h"

namespace analysis {
struct Summary;
}  // namespace analysis

class CaptureWorker;
class CursorTool;
class FolderRecording;
class MeasurePanel;
class ProgressPanel;
struct JobResult;
class QAction;
class QBoxLayout;
class QCheckBox;
class QCustomPlot;
class QPushButton;
class QRadioButton;
class QTimer;
class SpectrumView;
class QWidget;

namespace visa {
class ResourceManager;
class Session;
}  // namespace visa

// The three file dialogs go through this seam so tests can answer them.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual QString saveFileName(QWidget* parent, const QString& title, const QString& proposed,
                                 const QString& filter);
    virtual QString openFileName(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& filter);
};

// Application-wide values, created once.
namespace app {
extern const char* const version;                 // KORVANE_VERSION, e.g. "1.03"
extern visa::ResourceManager* resourceManager;    // null when its creation failed
extern int baud_rate;                             // serial sessions; set by the selection window
}  // namespace app

class Window : public QMainWindow {
    Q_OBJECT
public:
    // Opens interface_name ("" for none) with the settings of its kind and builds the driver.
    explicit Window(const QString& interface_name, QWidget* parent = nullptr);
    // Builds the window on an already opened session (or none): tests and tools.
    Window(const QString& interface_name, std::unique_ptr<visa::Session> session,
           const HostFacts& host = currentHostFacts(), QWidget* parent = nullptr);
    ~Window() override;

    // The worker thread that owns the driver and its session.
    std::unique_ptr<CaptureWorker> worker;
    // The driver, owned by the worker. Read it on the GUI thread only while no
    // job runs (construction, tests); captures hand their results over instead.
    Dso* dso = nullptr;

    // What the plot shows and Save writes: replaced whole by each capture or load
    // that completes, never filled in place. Never null (empty: no channels).
    std::shared_ptr<const Record> record;
    // The level-of-detail summary of `record` for drawing, built on the worker
    // thread with it; null when the record came without one.
    std::shared_ptr<const analysis::Summary> summary;
    // The last screen image captured; none before the first.
    std::optional<QImage> im;

    // Mode and continuous-capture state.
    bool typeFlag = true;
    int captured_flag = 0;
    QTimer* timer = nullptr;

    // Widgets.
    QCustomPlot* canvas = nullptr;   // the figure and its canvas
    QWidget* toolbar = nullptr;      // hidden navigation tool set
    QPushButton* zoomBtn = nullptr;
    QPushButton* panBtn = nullptr;
    QPushButton* homeBtn = nullptr;
    QPushButton* spectrumBtn = nullptr;   // shows spectrumView under the waveform
    SpectrumView* spectrumView = nullptr;
    QPushButton* cursorsBtn = nullptr;   // checkable: the cursors and their readout
    QPushButton* measureBtn = nullptr;   // checkable: the measurement table
    CursorTool* cursors = nullptr;
    MeasurePanel* measurePanel = nullptr;
    QPushButton* captureBtn = nullptr;
    QRadioButton* continuousBtn = nullptr;
    QPushButton* typeBtn = nullptr;
    QCheckBox* ch1checkBox = nullptr;
    QCheckBox* ch2checkBox = nullptr;
    QCheckBox* ch3checkBox = nullptr;   // null on two-channel models
    QCheckBox* ch4checkBox = nullptr;   // null on two-channel models
    QPushButton* saveBtn = nullptr;
    QAction* csvAction = nullptr;
    QAction* h5Action = nullptr;
    QAction* srAction = nullptr;
    QAction* wavAction = nullptr;
    QAction* pictAction = nullptr;
    QAction* recordAction = nullptr;   // "Record to folder...", "Stop recording" while on
    QPushButton* loadBtn = nullptr;
    QPushButton* quitBtn = nullptr;
    // Record to folder: every completed capture saved there while it is on; its panel in the status bar.
    FolderRecording* recording = nullptr;
    // Progress of a running job with its Cancel (file jobs), in the status bar; hidden when idle.
    ProgressPanel* progressPanel = nullptr;

    // Seams for tests: the file dialogs, and the single-shot timer that runs
    // `then` after `ms` (the 5 s waits after a failed drawing).
    std::shared_ptr<FileDialogs> dialogs;
    std::function<void(int ms, std::function<void()> then)> later;

    // Whether a capture, load or save is running.
    bool busy() const;

    // Drawing (waveform_plot.cpp): 0 when drawn, -1 when a trace failed. After
    // a failed drawing in mode 1 (right after a capture) the window says
    // "Trying to plot again!" 5 s later and draws once more (mode 0) 5 s after that.
    int drawWaveform(int mode);
    void showImage();
    // Keeps the current axis ranges as the view that Home restores; called after each draw.
    void rememberHomeView();

public slots:
    // Mode switch and Quit (main_window.cpp).
    void typeAction();
    void quitAction();
    // Capture control (capture_control.cpp).
    void manualCapture();
    void timerCapture();
    void setContinuous();
    void captureAction();
    // File commands (file_commands.cpp).
    void saveCsvAction();
    void saveHdf5Action();
    // Save as a sigrok session or WAV file: the name's extension picks the writer.
    void saveOtherAction(const QString& proposed, const QString& filter);
    void savePngAction();
    void loadAction();
    // Record to folder: asks for the folder, format and limits, or stops recording.
    void recordToFolderAction();
    // Stops the running capture, or cancels the running load or save.
    void stopAction();

signals:
    // The window's record was replaced (a capture, a screen capture, a load);
    // emitted on the GUI thread after the plot shows it. Measurements and
    // other views computed from the record start here.
    void recordReady(std::shared_ptr<const Record> record);

private:
    enum class Job { None, Raw, Screen, Load, SaveCsv, SaveHdf5, SaveOther, SavePng };
    enum class Origin { Manual, Timer };

    // The steps of building the window; new controls get a step (or a panel) of their own.
    void build(const QString& interface_name);
    void buildCanvas(QWidget* central);
    void buildViewControls();
    void buildCaptureControls();
    void buildFileControls();
    void layOutControls(QWidget* central);
    void connectControls();
    // Cursors and measurements: widgets and their links to the plot.
    void buildAnalysisTools(QBoxLayout* viewBox, QBoxLayout* layout);
    void connectWorker();
    void buildRecording();
    // Capture control (capture_control.cpp).
    void startCapture(Origin origin);
    void captureFinished(const JobResult& result);
    void captureEnded(bool ok);
    void leaveContinuous();
    void goOffline();
    // File jobs (file_commands.cpp).
    bool startFileJob(Job kind, std::function<JobResult()> body);
    void fileJobFinished(const JobResult& result);
    // After every job: state, controls, a pending Quit.
    void jobEnded();
    void updateControls();
    void replaceRecord(std::shared_ptr<const Record> next,
                       std::shared_ptr<const analysis::Summary> nextSummary = nullptr);
    void finishQuit();

    Job job_ = Job::None;
    Origin origin_ = Origin::Manual;
    bool timerWasActive_ = false;
    bool connected_ = false;  // the driver's connection_status is 1
    bool quitting_ = false;
    bool retryPending_ = false;
    QString pendingPng_;  // the file a PNG job writes, for its closing line
};
