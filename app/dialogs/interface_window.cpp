/*
 * Builds the chooser from the discovered resource names and the address file, and turns the user's
 * choice into a name emitted through launch_signal. A click on either list sets selectedInterface;
 * selectAction then stores the baud rate and emits. A slot on that signal may call openOffThread
 * before the emit returns, which tells selectAction whether to close or wait. The worker thread
 * gets copies and hands its result back through a future.
 */
#include "app/dialogs/interface_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QFutureWatcher>
#include <QKeySequence>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QtConcurrent/QtConcurrentRun>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>
#include <fstream>
#include <stdexcept>

#include "acquisition/acquisition.h"
#include "app/guard.h"
#include "app/application.h"
#include "driver/dso.h"
#include "driver/port_config.h"
#include "driver/resources.h"
#include "driver/console.h"

namespace {

// The resource sequence as one line: ('a', 'b').
std::string sequenceLine(const std::vector<std::string>& names) {
    std::string s = "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "'" + names[i] + "'";
    }
    return s + ")";
}

QString fromLocal(const std::string& s) { return QString::fromLocal8Bit(s.data(), int(s.size())); }

// The entries of the address file, when there is one.
std::vector<std::string> readConfig(const QString& configPath) {
    std::ifstream config(configPath.toLocal8Bit().toStdString(), std::ios::binary);
    if (!config) return {};
    console::line("port.config found!");
    return readPortConfigEntries(config);
}

}  // namespace

// The order matters: fillConfigTab adds to the tabs that fillResourceTab creates, layOut places
// them, and connectControls needs both the lists and the buttons to exist.
checkInterfaceWindow::checkInterfaceWindow(const std::vector<std::string>& device_list,
                                           const QString& message, const QString& configPath,
                                           QWidget* parent)
    : QWidget(parent) {
    setWindowTitle("Select Interface");
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    const std::vector<std::string> entries = readConfig(configPath);
    const OfferedResources offered = offeredResources(device_list, entries);
    makeMessageLabel(message);
    fillResourceTab(device_list, offered.resources);
    if (!entries.empty()) fillConfigTab(entries, offered.entries);
    layOut();
    connectControls();
    selectedInterface.clear();
    app::baud_rate = kDefaultBaudRate;
}

void checkInterfaceWindow::makeMessageLabel(const QString& message) {
    if (!message.isEmpty()) {
        messageLabel = new QLabel(message);
        messageLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Wrapped so the long warning fits the 300-pixel window instead of widening it.
        messageLabel->setWordWrap(true);
        QPalette palette = messageLabel->palette();
        palette.setColor(QPalette::WindowText, Qt::blue);
        messageLabel->setPalette(palette);
    }
}

void checkInterfaceWindow::fillResourceTab(const std::vector<std::string>& device_list,
                                           const std::vector<std::string>& offered) {
    console::line(sequenceLine(device_list));
    deviceSetLW1 = new QListWidget;
    // Rows and device1 share their index, which itemClickedEvent1 relies on; sorting the widget
    // would select the wrong resource.
    device1 = offered;
    for (const auto& name : device1) deviceSetLW1->addItem(fromLocal(name));
    console::line(console::format("len= %zu", device_list.size()));

    tabs = new QTabWidget;
    tabs->addTab(deviceSetLW1, "VISA Resource");
}

void checkInterfaceWindow::fillConfigTab(const std::vector<std::string>& entries,
                                         const std::vector<std::string>& offered) {
    deviceSetLW2 = new QListWidget;
    for (const auto& entry : entries) console::line(entry);
    device2 = offered;
    for (const auto& entry : device2) deviceSetLW2->addItem(fromLocal(entry));
    if (!device2.empty()) {
        tabs->addTab(deviceSetLW2, "Config File");
    } else {
        // Without a tab nothing would own the list, so the window becomes its parent; hide() keeps
        // it from appearing over the other controls when the window is shown.
        deviceSetLW2->setParent(this);
        deviceSetLW2->hide();
    }
}

void checkInterfaceWindow::layOut() {
    auto* top = new QVBoxLayout;
    top->addWidget(tabs);
    if (messageLabel) top->addWidget(messageLabel);

    baudrate_Label = new QLabel("Baud rate ");
    baudrate_Label->hide();
    // selectAction parses this field even while it is hidden, so it starts with a valid number;
    // otherwise selecting a network address would throw.
    baudrateLineEdit = new QLineEdit(QString::number(kDefaultBaudRate));
    baudrateLineEdit->setEnabled(false);
    baudrateLineEdit->hide();
    baudrateLineEdit->setFixedSize(50, 30);
    selectBtn = new QPushButton("Select");
    selectBtn->setFixedSize(80, 30);
    cancelBtn = new QPushButton("Cancel");
    cancelBtn->setFixedSize(80, 30);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(baudrate_Label);
    bottom->addWidget(baudrateLineEdit);
    bottom->addStretch();
    bottom->addWidget(selectBtn);
    bottom->addWidget(cancelBtn);

    busyLabel = new QLabel;
    busyLabel->setWordWrap(true);
    busyLabel->hide();
    busyBar = new QProgressBar;
    busyBar->setRange(0, 0);  // busy: no steps to count
    busyBar->setTextVisible(false);
    busyBar->hide();
    top->addWidget(busyLabel);
    top->addWidget(busyBar);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(bottom);
    resize(300, 400);
}

void checkInterfaceWindow::connectControls() {
    connect(selectBtn, &QPushButton::clicked, this, [this] { guarded([this] { selectAction(); }); });
    connect(cancelBtn, &QPushButton::clicked, this, [this] { guarded([this] { cancelAction(); }); });
    connect(deviceSetLW1, &QListWidget::itemClicked, this,
            [this] { guarded([this] { itemClickedEvent1(); }); });
    if (deviceSetLW2)
        connect(deviceSetLW2, &QListWidget::itemClicked, this,
                [this] { guarded([this] { itemClickedEvent2(); }); });
    for (QListWidget* list : {deviceSetLW1, deviceSetLW2}) {
        if (!list) continue;
        connect(list, &QListWidget::itemDoubleClicked, this, [this, list] { guarded([&] { chooseAndSelect(list); }); });
    }
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, this, [this] {
            guarded([this] {
                // The cast is reached only after the pointer has matched one of the lists; with
                // the focus elsewhere, null leaves the earlier choice standing.
                QWidget* focused = focusWidget();
                chooseAndSelect(focused == deviceSetLW1 || (deviceSetLW2 && focused == deviceSetLW2)
                                    ? static_cast<QListWidget*>(focused)
                                    : nullptr);
            });
        });
    }
    selectBtn->setToolTip("Open the chosen instrument (Enter, or a double-click on it).");
}

// Repeats the click handler for the current row, because arrow keys move it without a click and
// selectedInterface would still name the older entry. If the handler throws, nothing is launched.
// The early return is needed since the shortcuts stay active while selectBtn is disabled.
void checkInterfaceWindow::chooseAndSelect(QListWidget* list) {
    if (opening_) return;
    if (list && list->currentItem()) {
        if (list == deviceSetLW1)
            itemClickedEvent1();
        else
            itemClickedEvent2();
    }
    selectAction();
}

// An empty name means idle and undoes each change. Cancel stays enabled in both states, as it is
// the way out of an opening.
void checkInterfaceWindow::showOpening(const QString& interface) {
    const bool on = !interface.isEmpty();
    busyLabel->setText(on ? QString("Opening %1\u2026").arg(interface) : QString());
    busyLabel->setVisible(on);
    busyBar->setVisible(on);
    tabs->setEnabled(!on);
    selectBtn->setEnabled(!on);
    baudrateLineEdit->setReadOnly(on);
    cancelBtn->setToolTip(on ? "Stop waiting for this instrument and choose again." : QString());
}

namespace {
// Shared through a pointer because a future hands out its result by copy, which the unique_ptr
// member would not allow.
struct Opened {
    std::unique_ptr<Dso> driver;
    std::string failure;
};
}  // namespace

void checkInterfaceWindow::openOffThread(const QString& interface,
                                         std::function<void(std::unique_ptr<Dso>, const QString&)> done) {
    // Set before returning, so that selectAction, still inside its emit, sees it and leaves the
    // window open.
    opening_ = true;
    const unsigned long long opening = ++openings_;
    showOpening(interface);
    // A serial port waits out its time-out for an instrument that does not answer.
    auto work = [name = interface.toStdString(), manager = app::resourceManager, baud = app::baud_rate] {
        // Runs on a pool thread with its own copies of name, manager and baud rate, so it needs
        // nothing from the window, which may be gone by the time it ends.
        auto result = std::make_shared<Opened>();
        std::unique_ptr<visa::Session> session;
        try {
            session = openSession(manager, name, baud);
        } catch (const std::exception& e) {
            console::line(e.what());
            result->failure = e.what();
        }
        result->driver = Acquisition::identify(std::move(session), currentHostFacts(), &result->failure);
        return result;
    };
    // A child of the window, so when the window is destroyed the watcher goes too and the callback
    // cannot run on a dead object.
    auto* watcher = new QFutureWatcher<std::shared_ptr<Opened>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, opening, done = std::move(done)] {
        watcher->deleteLater();
        if (opening != openings_) return;  // cancelled meanwhile
        guarded([&] {
            // Reset before done runs, so that if done throws, guarded() reports it and the window
            // is ready for another choice.
            opening_ = false;
            showOpening(QString());
            std::shared_ptr<Opened> result = watcher->result();
            done(std::move(result->driver), QString::fromStdString(result->failure));
        });
    });
    // The signal is connected first and the future set last, so a quick finish is not missed.
    watcher->setFuture(QtConcurrent::run(work));
}

// The QPointer is null if the main window has already deleted itself on close, and deleting null
// does nothing.
checkInterfaceWindow::~checkInterfaceWindow() { delete mainWindow.data(); }

void checkInterfaceWindow::showBaudRate(bool serial) {
    baudrate_Label->setVisible(serial);
    baudrateLineEdit->setVisible(serial);
    baudrateLineEdit->setEnabled(serial);
}

void checkInterfaceWindow::itemClickedEvent1() {
    int row = deviceSetLW1->currentRow();
    if (row < 0 || row >= int(device1.size())) return;
    const std::string& name = device1[std::size_t(row)];
    selectedInterface = fromLocal(name);
    showBaudRate(isSerial(name));
}

void checkInterfaceWindow::itemClickedEvent2() {
    int row = deviceSetLW2 ? deviceSetLW2->currentRow() : -1;
    if (row < 0 || row >= int(device2.size())) return;
    // Throws for an entry without ":" before anything changes.
    std::string name = socketResourceName(device2[std::size_t(row)]);
    selectedInterface = fromLocal(name);
    showBaudRate(false);
}

// Surrounding spaces are accepted, so " 9600 " gives 9600, while "9600x" or an empty field throws
// before app::baud_rate changes or anything is launched.
void checkInterfaceWindow::selectAction() {
    bool ok = false;
    int baud = baudrateLineEdit->text().trimmed().toInt(&ok, 10);
    if (!ok)
        throw std::runtime_error("Baud rate \"" + baudrateLineEdit->text().toStdString() +
                                 "\" is not a whole number");
    if (opening_) return;
    // Stored before the emit because openOffThread copies it when it builds its worker.
    app::baud_rate = baud;
    emit launch_signal(selectedInterface);
    // An opening started by the launch closes the window once it is done.
    if (!opening_) close();
}

// Raising openings_ disowns the running worker, which itself runs on. If opening 1 is cancelled
// the counter becomes 2, and the next opening takes 3; when 1 finishes, 1 != 3 and its result is
// dropped.
void checkInterfaceWindow::cancelAction() {
    if (opening_) {
        // Back to the choice; the abandoned opening's result is dropped.
        ++openings_;
        opening_ = false;
        showOpening(QString());
        return;
    }
    // The empty name asks for a main window without an instrument, as start_waveform_window treats
    // it.
    emit launch_signal(QString());
    close();
}

#include "moc_interface_window.cpp"
