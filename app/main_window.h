// The main window: the plot canvas and the controls; capture, drawing and the
// file commands are implemented in capture_control.cpp, waveform_plot.cpp and
// file_commands.cpp.
#pragma once

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>

#include "driver/dso.h"

class CursorTool;
class MeasurePanel;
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

    std::unique_ptr<Dso> dso;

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
    QAction* pictAction = nullptr;
    QPushButton* loadBtn = nullptr;
    QPushButton* quitBtn = nullptr;

    // Seams for tests: the file dialogs and the 5 s wait after a failed drawing.
    std::shared_ptr<FileDialogs> dialogs;
    std::function<void(int ms)> wait;

    // Drawing (waveform_plot.cpp): 0 when drawn, -1 when a trace failed.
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
    void savePngAction();
    void loadAction();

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
    void buildAnalysisTools(QBoxLayout* viewBox, QBoxLayout* layout);
};
