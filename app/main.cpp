// Start-up: the licence text and banner, the resource list, the selection
// window; the process ends with the event loop's status.
#include <QApplication>

#include "app/application.h"
#include "app/guard.h"
#include "app/dialogs/interface_window.h"
#include "app/main_window.h"
#include "app/resource_path.h"
#include "app/startup.h"
#include "driver/visa/resource_manager.h"

int main(int argc, char** argv) {
    startup::printBanner(resource_path("res/license.txt"));
    startup::Discovery found =
        startup::discoverResources([] { return std::make_unique<visa::ResourceManager>(); });
    app::resourceManager = found.manager.get();

    // A session file named on the command line is ours; the rest is the toolkit's.
    if (auto session = startup::takeSessionArgument(argc, argv)) app::sessionAtStart = *session;
    QApplication application(argc, argv);
    // Lets the desktop match the window to the installed menu entry and its icon.
    QGuiApplication::setDesktopFileName("org.korvane.Korvane");
    // The main window's layout is kept in ~/.config/Korvane/Korvane.conf.
    QCoreApplication::setOrganizationName("Korvane");
    QCoreApplication::setApplicationName("Korvane");
    app::rememberLayout = true;
    checkInterfaceWindow selection(found.resources, QString::fromStdString(found.message));
    selection.resize(300, 400);
    QObject::connect(&selection, &checkInterfaceWindow::launch_signal, &selection,
                     [&selection](const QString& interface) {
                         guarded([&] { selection.start_waveform_window(interface); });
                     });
    selection.show();
    return application.exec();
}
