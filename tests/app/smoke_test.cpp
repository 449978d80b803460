// The real program under Xvfb: start-up output, the selection window, Cancel,
// the main window, and a clean exit on Quit. The clicks go to the centres of
// the Cancel and Quit buttons, taken from the same window classes laid out here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/dialogs/interface_window.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "driver/console.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

bool onPath(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The centre of `button` in the coordinates of its shown window.
QPoint centreIn(QWidget* window, QWidget* button) {
    window->show();
    QApplication::processEvents();
    return button->mapTo(window, button->rect().center());
}

TEST(Smoke, CancelThenQuitUnderXvfb) {
    if (!onPath("xvfb-run") || !onPath("xdotool")) GTEST_SKIP() << "xvfb-run or xdotool missing";
    const char* build = std::getenv("KORVANE_BUILD_DIR");
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    if (!build || !source) GTEST_SKIP() << "KORVANE_BUILD_DIR / KORVANE_SOURCE_DIR not set";
    const fs::path binary = fs::path(build) / "app" / "korvane";
    ASSERT_TRUE(fs::exists(binary)) << binary;

    // Where the two buttons sit, from the same classes at their start-up sizes.
    QPoint cancel, quit;
    QSize mainSize;
    {
        console::Capture quiet;
        checkInterfaceWindow selection({}, startup::kVisaWarning, "no-such-port.config");
        selection.resize(300, 400);
        cancel = centreIn(&selection, selection.cancelBtn);
        Window main("");
        quit = centreIn(&main, main.quitBtn);
        mainSize = main.size();
    }

    const fs::path dir = fs::temp_directory_path() / ("korvane-smoke-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(fs::path(source) / "res", dir / "res", fs::copy_options::recursive);
    std::ofstream(dir / "port.config") << "[SOCKET]\n192.168.7.7:3000\n";

    // CTest sets the offscreen platform for the widget tests; the program must use Xvfb.
    // Korvane draws without OpenGL: without the GLX probe, Mesa's software driver is
    // never loaded, whose memory LeakSanitizer reports once Qt unloads it at exit.
    std::ofstream(dir / "drive.sh") << "set -u\n"
        "export QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none\n"
        // Settings of its own: a layout another run left (a window at another size) would move Quit.
        "export XDG_CONFIG_HOME='" << (dir / "config").string() << "'\n"
        "cd '" << dir.string() << "'\n"
        "'" << binary.string() << "' > out.txt 2> err.txt &\n"
        "pid=$!\n"
        "sel=$(xdotool search --sync --onlyvisible --name '^Select Interface$' | head -1)\n"
        "sleep 0.5\n"
        "xdotool mousemove --window \"$sel\" " << cancel.x() << " " << cancel.y() << " click 1\n"
        "main=$(xdotool search --sync --onlyvisible --name '^Korvane V1\\.03 @ $' | head -1)\n"
        "echo main-window-shown > seen.txt\n"
        "xdotool getwindowgeometry --shell \"$main\" >> seen.txt\n"
        "sleep 0.5\n"
        "xdotool mousemove --window \"$main\" " << quit.x() << " " << quit.y() << " click 1\n"
        // A click that misses Quit (a window laid out otherwise, as a layout
        // restored from settings does) would leave the program running until
        // the time-out: said, after a bounded wait, instead.
        "i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "if kill -0 $pid 2>/dev/null; then\n"
        "  eval $(xdotool getwindowgeometry --shell \"$main\")\n"
        "  echo \"still running 30 s after the click on Quit at " << quit.x() << "," << quit.y()
                                    << " in its ${WIDTH}x${HEIGHT} window\" >> err.txt; kill $pid\n"
        "fi\n"
        "wait $pid\n"
        "echo $? > status.txt\n";

    const std::string command = "timeout 60 xvfb-run -a -s '-screen 0 1280x1024x24' sh '" +
                                (dir / "drive.sh").string() + "' > '" + (dir / "xvfb.txt").string() +
                                "' 2>&1";
    int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << readAll(dir / "xvfb.txt") << "\nCancel at " << cancel.x() << "," << cancel.y()
                     << ", Quit at " << quit.x() << "," << quit.y();

    const std::string seen = readAll(dir / "seen.txt");
    EXPECT_EQ(seen.rfind("main-window-shown\n", 0), 0u) << "the main window never appeared";
    EXPECT_NE(seen.find("WIDTH=" + std::to_string(mainSize.width())), std::string::npos) << seen;
    EXPECT_EQ(readAll(dir / "status.txt"), "0\n") << "stderr:\n" << readAll(dir / "err.txt");

    const std::string out = readAll(dir / "out.txt");
    const std::string banner = readAll(dir / "res" / "license.txt") + "\n" + std::string(77, '-') +
                               "\nKorvane V1.03\n\nport.config found!\n";
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    EXPECT_NE(out.find("\nlen= "), std::string::npos) << out;
    EXPECT_NE(out.find("\n192.168.7.7:3000\n"), std::string::npos) << out;

    fs::remove_all(dir);
}

}  // namespace
