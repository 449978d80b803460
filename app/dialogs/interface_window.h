// The selection window: VISA resources that look like supported instruments,
// network addresses from port.config, and a baud rate for serial ports.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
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

    // The main window built by start_waveform_window; deleted with this window at exit.
    QPointer<QMainWindow> mainWindow;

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
};
