// The selection window: VISA resources that look like supported instruments,
// network addresses from port.config, and a baud rate for serial ports.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Dso;
class QLabel;
class QProgressBar;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;

class checkInterfaceWindow : public QWidget {
    Q_OBJECT
public:
    // device_list: the resources found at start-up; message: the start-up warning or "".
    // configPath: the address file, port.config in the working directory.
    checkInterfaceWindow(const std::vector<std::string>& device_list, const QString& message,
                         const QString& configPath = QStringLiteral("port.config"),
                         QWidget* parent = nullptr);
    ~checkInterfaceWindow() override;

    std::vector<std::string> device1;   // offered resource names, in list order
    std::vector<std::string> device2;   // offered address entries, in list order
    QString selectedInterface;          // the entry clicked last, on either tab

    QTabWidget* tabs = nullptr;
    QListWidget* deviceSetLW1 = nullptr;
    QListWidget* deviceSetLW2 = nullptr;  // null without address entries
    QLabel* messageLabel = nullptr;       // null without a message
    QLabel* baudrate_Label = nullptr;
    QLineEdit* baudrateLineEdit = nullptr;
    QPushButton* selectBtn = nullptr;
    QPushButton* cancelBtn = nullptr;
    // While the chosen resource is opened and identified: a busy bar and what
    // is being opened; Cancel then abandons the opening.
    QProgressBar* busyBar = nullptr;
    QLabel* busyLabel = nullptr;

    // The main window built by start_waveform_window; deleted with this window at exit.
    QPointer<QMainWindow> mainWindow;

    // Opens and identifies `interface` (with the baud rate of the field) off
    // the GUI thread, the window staying live with a busy bar and Cancel; then
    // `done` runs on the GUI thread with the driver (offline when opening
    // failed) and why it failed ("" when it did not). A cancelled opening
    // calls nothing; its session is closed when it arrives.
    void openOffThread(const QString& interface,
                       std::function<void(std::unique_ptr<Dso> driver, const QString& failure)> done);
    bool opening() const { return opening_; }

signals:
    void launch_signal(const QString& interface);

public slots:
    void itemClickedEvent1();
    void itemClickedEvent2();
    void selectAction();
    void cancelAction();
    // Opens the main window on the interface (defined with the main window).
    void start_waveform_window(const QString& interface);

private:
    // The constructor's steps, in the order their console lines appear.
    void makeMessageLabel(const QString& message);
    void fillResourceTab(const std::vector<std::string>& device_list, const std::vector<std::string>& offered);
    void fillConfigTab(const std::vector<std::string>& entries, const std::vector<std::string>& offered);
    void layOut();
    void connectControls();
    void showBaudRate(bool serial);
    void showOpening(const QString& interface);
    // Enter or a double-click: the entry under the focus is chosen, then Select.
    void chooseAndSelect(QListWidget* list);

    bool opening_ = false;
    unsigned long long openings_ = 0;  // a result of an older, cancelled opening is dropped
};
