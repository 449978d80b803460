// The main window: the plot canvas and the controls, laid out and wired to the
// acquisition engine (acquisition/acquisition.h), which owns the instrument,
// the record and every job. The window asks it for work, follows its signals
// (state, record, errors) and draws; it never waits for the instrument or a file.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "acquisition/acquisition.h"
#include "app/application.h"
#include "app/record_views.h"
#include "driver/dso.h"
#include "files/formats.h"

namespace analysis {
struct Summary;
}  // namespace analysis

class CursorTool;
class DecodePanel;
class QDockWidget;
class QMessageBox;
class FolderRecording;
class HistoryPanel;
class TrendPanel;
class MathPanel;
class MeasurePanel;
class OverviewStrip;
class PlotNavigation;
class ReferencePanel;
class SearchPanel;
class TraceOverlays;
class ProgressPanel;
class RecordContext;
class QAction;
class QBoxLayout;
class QCheckBox;
class QLabel;
class QMenu;
class QCustomPlot;
class QCPRange;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolBar;
class SpectrumView;
class QWidget;

namespace visa {
class ResourceManager;
class Session;
}  // namespace visa

class FileDialogs;

class Window : public QMainWindow {
    Q_OBJECT
public:
    // Opens interface_name ("" for none) with the settings of its kind and builds the driver.
    explicit Window(const QString& interface_name, QWidget* parent = nullptr);
    // Builds the window on an already opened session (or none): tests and tools.
    Window(const QString& interface_name, std::unique_ptr<visa::Session> session,
           const HostFacts& host = currentHostFacts(), QWidget* parent = nullptr);
    // Builds the window on a driver the selection window opened and identified
    // off the GUI thread; `failure` says why it is offline ("" when it is not).
    Window(const QString& interface_name, std::unique_ptr<Dso> driver, const QString& failure,
           QWidget* parent = nullptr);
    ~Window() override;

    // The engine: the instrument, the record, the running job and continuous capture.
    std::unique_ptr<Acquisition> acquisition;
    // The driver, owned by the engine. Read it on the GUI thread only while no
    // job runs (construction, tests); captures hand their results over instead.
    Dso* dso = nullptr;

    // What the plot shows and Save writes (the engine's), its drawing summary,
    // and the last screen image.
    std::shared_ptr<const Record> record() const { return acquisition->record(); }
    std::shared_ptr<const analysis::Summary> summary() const { return acquisition->summary(); }
    const std::optional<QImage>& im() const { return acquisition->im(); }

    // Raw data (true) or screen image mode.
    bool typeFlag = true;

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
    QPushButton* decodeBtn = nullptr;    // checkable: the protocol decoders and their track under the plot
    DecodePanel* decodePanel = nullptr;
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
    // The capture and file controls, in a bar fixed along the bottom.
    QToolBar* controlsBar = nullptr;
    // Record to folder: every completed capture saved there while it is on; its panel in the status bar.
    FolderRecording* recording = nullptr;
    // The panels beside the plot: closable and detachable dock widgets. The
    // Spectrum, Decode, Cursors and Measure buttons show and hide theirs; the
    // recording panel shows itself when recording starts.
    QDockWidget* spectrumDock = nullptr;
    QDockWidget* cursorsDock = nullptr;
    QDockWidget* measureDock = nullptr;
    QDockWidget* recordingDock = nullptr;
    // References drawn behind the record and math channels computed from it
    // (main_window_references.cpp): their panels, docks and the File menu's
    // "Load as reference..." (Ctrl+R).
    ReferencePanel* referencePanel = nullptr;
    MathPanel* mathPanel = nullptr;
    TraceOverlays* overlays = nullptr;
    QDockWidget* referenceDock = nullptr;
    QDockWidget* mathDock = nullptr;
    QAction* referenceAction = nullptr;
    QMenu* fileMenu = nullptr;
    // Sessions (main_window_session.cpp): File > "Save session..." (Ctrl+Shift+S)
    // and "Open session..." (Ctrl+Shift+O).
    QAction* saveSessionAction = nullptr;
    QAction* openSessionAction = nullptr;
    // Save writes the record on show, the pinned records, the references and
    // sessionState() to `fileName`; open reads one and puts the window back as
    // it was. Each runs off the GUI thread; false when it cannot start.
    bool saveSession(const QString& fileName);
    bool openSessionFile(const QString& fileName);
    // Every view's and panel's settings, and putting them back.
    QJsonObject sessionState() const;
    void restoreSessionState(const QJsonObject& state);
    // The plot's view: the time range, lanes, each trace's value range.
    QJsonObject viewState() const;
    void restoreViewState(const QJsonObject& view);
    // The capture controls: raw data or image, the ticked channels, continuous.
    QJsonObject captureState() const;
    void restoreCaptureState(const QJsonObject& state);
    QDockWidget* decodeDock = nullptr;
    // Search (main_window_search.cpp): conditions, hits, their marks, stop when found.
    SearchPanel* searchPanel = nullptr;
    QDockWidget* searchDock = nullptr;
    // History (main_window_history.cpp): the records kept, pinned and
    // labelled; Alt+Left and Alt+Right step through them, Alt+End goes live.
    HistoryPanel* historyPanel = nullptr;
    QDockWidget* historyDock = nullptr;
    // Trends (View > Trends): a measurement over the records of the history.
    TrendPanel* trendPanel = nullptr;
    QDockWidget* trendDock = nullptr;
    // View menu: "Default layout" puts the docks and the window's size back as
    // they were first; the layout otherwise comes back as it was left
    // (QSettings, when app::rememberLayout).
    QAction* defaultLayoutAction = nullptr;
    void restoreDefaultLayout();
    // Keys: Ctrl+O Load, Ctrl+S Save (the last format used), Ctrl+Q Quit, F5
    // Capture/Stop (Space too while the plot has the focus), Escape leaves zoom.
    QAction* loadKey = nullptr;
    QAction* saveKey = nullptr;
    QAction* quitKey = nullptr;
    QAction* captureKey = nullptr;
    // Progress of a running job with its Cancel (file jobs), in the status bar; hidden when idle.
    ProgressPanel* progressPanel = nullptr;
    // Wheel, keys and the overview strip of the whole record under the plot
    // (main_window_navigation.cpp).
    PlotNavigation* navigation = nullptr;
    OverviewStrip* overview = nullptr;
    QMenu* viewMenu = nullptr;
    QAction* lanesAction = nullptr;  // View > Lanes (Ctrl+L): each trace in a band of its own
    // What the plot shows: source, sample rate, length, view; record count and
    // rate in continuous capture (main_window_context.cpp).
    RecordContext* context = nullptr;
    // The engine's state, at the right of the status bar.
    QLabel* stateLabel = nullptr;

    // Seams for tests: the file dialogs, and the single-shot timer that runs
    // `then` after `ms` (the 5 s waits after a failed drawing).
    std::shared_ptr<FileDialogs> dialogs;
    std::function<void(int ms, std::function<void()> then)> later;
    // Seam for tests: tells the user of an error that stopped an action. By
    // default a non-modal message box (one, its text replaced by a newer
    // error), so nothing waits for it.
    std::function<void(const QString& title, const QString& text)> message;

    // Whether a capture, load or save is running.
    bool busy() const;

    // Drawing (waveform_plot.cpp): 0 when drawn, -1 when a trace failed. After
    // a failed drawing in mode 1 (right after a capture) the window says
    // "Trying to plot again!" 5 s later and draws once more (mode 0) 5 s after that.
    int drawWaveform(int mode, bool replot = true);
    void showImage();
    // Keeps the current axis ranges as the view that Home restores; called after each draw.
    void rememberHomeView();

    // What follows the record on show and the plot's visible range, in the
    // order they are handed each change (main_window_views.cpp).
    RecordViews views;

public slots:
    void typeAction();
    void quitAction();
    // Capture, Stop, or (after a lost connection) reconnect and capture.
    void manualCapture();
    void timerCapture();
    void setContinuous();
    void captureAction();
    // Save in a format of the table (its dialog, its filter), whatever the name ends in.
    void saveAction(const files::Format& format);
    void saveCsvAction();
    void saveHdf5Action();
    void savePngAction();
    void loadAction();
    // Asks for a file and draws it behind the record as a reference.
    void loadReferenceAction();
    // Record to folder: asks for the folder, format and limits, or stops recording.
    void recordToFolderAction();
    // Stops the running capture, or cancels the running load or save.
    void stopAction();
    // Ctrl+S: saves in the format used last (CSV at first; PNG in image mode).
    void saveAgainAction();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The steps of building the window; new controls get a step (or a panel) of their own.
    void build(const QString& interface_name);
    void buildCanvas(QWidget* central);
    void buildViewControls();
    void buildCaptureControls();
    void buildFileControls();
    void layOutControls(QWidget* central);
    void connectControls();
    // Cursors and measurements: widgets and their links to the plot.
    void buildAnalysisTools(QBoxLayout* viewBox);
    void followAcquisition();
    void listViews();
    // The views' turns that are more than a call (main_window_views.cpp).
    void measureRecord(const ShownRecord& shown);
    void describeRecord(const ShownRecord& shown);
    void followRun();
    long newestArrival() const;  // the sequence of the history's newest entry (0: none)
    QString shownFile() const;
    QString shownInstrument() const;
    void buildRecording();
    void buildPanels();
    void buildReferences();
    void buildSearch();
    void followSearch();
    void buildHistory();
    void followHistory();
    void buildKeys();
    void buildSessions();
    void saveSessionDialog();
    void openSessionDialog();
    void restoreSession(const OpenedSession& opened);
    void restoreTraceRanges();
    QJsonObject pendingTraceRanges_;  // value ranges of traces a session names, not drawn yet
    std::weak_ptr<const Record> pendingRecord_;  // the record they are for
    void buildLayoutMemory();
    void buildNavigation();
    void buildContext();
    QString instrumentName_;  // "VX2204A at TCPIP0::...": the source of captures
    QString loading_;         // the file of the last load asked for
    bool running_ = false;    // continuous capture, as the context last saw it
    QString statisticsSource_;  // where the records the statistics pool come from
    // After a drawing: of traces (true) or of an image.
    void navigationAfterDraw(bool traces);
    QByteArray defaultState_;
    QSize defaultSize_;
    QDockWidget* dock(const QString& title, const QString& name, QWidget* panel, Qt::DockWidgetArea area);
    // `panel` inside a frameless scroll area that fills with it: a panel whose
    // own minimum would push the window past 1280 x 800 with the others open
    // scrolls in its dock instead.
    static QWidget* scrolled(QWidget* panel);
    void showDock(QDockWidget* d);
    // A key of the whole window that acts as `run` does, inside guarded().
    QAction* windowKey(const QKeySequence& seq, std::function<void()> run);
    // A record with the time base of the one drawn keeps the user's view.
    bool keepsView(const Record& next) const;
    void drawKeepingView();
    void showMessageBox(const QString& title, const QString& text);
    // What the ticked boxes and the mode ask a capture for.
    CaptureKind captureKind() const;
    // The new record on the plot: drawn, shown as the screen image, or (nothing
    // drawable) the previous picture kept.
    void drawRecord(Acquisition::Change change);
    void showFailure(const QString& message);
    void updateControls();

    bool quitting_ = false;
    bool retryPending_ = false;
    // The time base of the traces drawn (sample period, length, channels); none for an image.
    struct TimeBase {
        double dt = 0;
        long long points = 0;
        bool operator==(const TimeBase& o) const { return dt == o.dt && points == o.points; }
    };
    std::optional<TimeBase> drawnBase_;
    // The record whose traces the plot shows (none for an image or an empty plot).
    std::shared_ptr<const Record> drawn_;
    // The Save menu's entries, one for each format that has one.
    std::vector<std::pair<const files::Format*, QAction*>> saveActions_;
    const files::Format* lastSave_ = nullptr;
    void markLastSave(const files::Format& format);
    QMessageBox* messageBox_ = nullptr;
};
