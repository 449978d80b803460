// The real program under Xvfb: start-up output, the selection window, Cancel,
// the main window, and a clean exit on Quit; a session file named on the
// command line opening in the main window. The clicks go to the centres of
// the Cancel and Quit buttons, taken from the same window classes laid out here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/dialogs/interface_window.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "driver/console.h"
#include "support/event_wait.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/tone_records.h"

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

// Where Cancel and Quit sit, from the same classes at their start-up sizes.
struct Buttons {
    QPoint cancel, quit;
    QSize mainSize;
};
Buttons buttons() {
    console::Capture quiet;
    Buttons b;
    checkInterfaceWindow selection({}, startup::kVisaWarning, "no-such-port.config");
    selection.resize(300, 400);
    b.cancel = centreIn(&selection, selection.cancelBtn);
    Window main("");
    b.quit = centreIn(&main, main.quitBtn);
    b.mainSize = main.size();
    return b;
}

// The program run under Xvfb in a folder of its own (res/ and a port.config)
// with `args` (shell words): Cancel is clicked in the selection window, and
// once the main window shows ($main; the program is $pid) `then` runs, which
// ends the program. rc is xvfb-run's status; the program's is in status.txt.
struct XvfbRun {
    fs::path dir;
    int rc = -1;
    std::string log;  // xvfb-run's own output
};
XvfbRun runUnderXvfb(const fs::path& binary, const char* source, const Buttons& at, const std::string& args,
                     const std::function<void(const fs::path& dir)>& prepare, const std::string& then) {
    XvfbRun run;
    run.dir = fs::temp_directory_path() / ("korvane-smoke-" + std::to_string(::getpid()));
    const fs::path& dir = run.dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(fs::path(source) / "res", dir / "res", fs::copy_options::recursive);
    std::ofstream(dir / "port.config") << "[SOCKET]\n192.168.7.7:3000\n";
    if (prepare) prepare(dir);

    // CTest sets the offscreen platform for the widget tests; the program must use Xvfb.
    // Korvane draws without OpenGL: without the GLX probe, Mesa's software driver is
    // never loaded, whose memory LeakSanitizer reports once Qt unloads it at exit.
    std::ofstream(dir / "drive.sh") << "set -u\n"
        "export QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none\n"
        // Settings of its own: a layout another run left (a window at another size) would move Quit.
        "export XDG_CONFIG_HOME='" << (dir / "config").string() << "'\n"
        "cd '" << dir.string() << "'\n"
        "'" << binary.string() << "' " << args << " > out.txt 2> err.txt &\n"
        "pid=$!\n"
        "sel=$(xdotool search --sync --onlyvisible --name '^Select Interface$' | head -1)\n"
        "sleep 0.5\n"
        "xdotool mousemove --window \"$sel\" " << at.cancel.x() << " " << at.cancel.y() << " click 1\n"
        "main=$(xdotool search --sync --onlyvisible --name '^Korvane V1\\.03 @ $' | head -1)\n"
        "echo main-window-shown > seen.txt\n"
        "xdotool getwindowgeometry --shell \"$main\" >> seen.txt\n"
        << then <<
        "wait $pid\n"
        "echo $? > status.txt\n";

    const std::string command = "timeout 60 xvfb-run -a -s '-screen 0 1280x1024x24' sh '" +
                                (dir / "drive.sh").string() + "' > '" + (dir / "xvfb.txt").string() +
                                "' 2>&1";
    run.rc = std::system(command.c_str());
    run.log = readAll(dir / "xvfb.txt");
    return run;
}

struct Program {
    fs::path binary;
    const char* source = nullptr;
};
// The built program and the source tree, or why the test cannot run.
std::optional<Program> program(std::string& why) {
    if (!onPath("xvfb-run") || !onPath("xdotool")) {
        why = "xvfb-run or xdotool missing";
        return std::nullopt;
    }
    const char* build = std::getenv("KORVANE_BUILD_DIR");
    const char* source = std::getenv("KORVANE_SOURCE_DIR");
    if (!build || !source) {
        why = "KORVANE_BUILD_DIR / KORVANE_SOURCE_DIR not set";
        return std::nullopt;
    }
    return Program{fs::path(build) / "app" / "korvane", source};
}

TEST(Smoke, CancelThenQuitUnderXvfb) {
    std::string why;
    const auto p = program(why);
    if (!p) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(p->binary)) << p->binary;
    const Buttons at = buttons();
    const std::string quit = std::to_string(at.quit.x()) + " " + std::to_string(at.quit.y());
    const XvfbRun run = runUnderXvfb(p->binary, p->source, at, "", {},
        "sleep 0.5\n"
        "xdotool mousemove --window \"$main\" " + quit + " click 1\n"
        // A click that misses Quit (a window laid out otherwise, as a layout
        // restored from settings does) would leave the program running until
        // the time-out: said, after a bounded wait, instead.
        "i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "if kill -0 $pid 2>/dev/null; then\n"
        "  eval $(xdotool getwindowgeometry --shell \"$main\")\n"
        "  echo \"still running 30 s after the click on Quit at " + std::to_string(at.quit.x()) + "," +
            std::to_string(at.quit.y()) + " in its ${WIDTH}x${HEIGHT} window\" >> err.txt; kill $pid\n"
        "fi\n");
    const fs::path& dir = run.dir;
    EXPECT_EQ(run.rc, 0) << run.log << "\nCancel at " << at.cancel.x() << "," << at.cancel.y() << ", Quit at "
                         << at.quit.x() << "," << at.quit.y();

    const std::string seen = readAll(dir / "seen.txt");
    EXPECT_EQ(seen.rfind("main-window-shown\n", 0), 0u) << "the main window never appeared";
    EXPECT_NE(seen.find("WIDTH=" + std::to_string(at.mainSize.width())), std::string::npos) << seen;
    EXPECT_EQ(readAll(dir / "status.txt"), "0\n") << "stderr:\n" << readAll(dir / "err.txt");

    const std::string out = readAll(dir / "out.txt");
    const std::string banner = readAll(dir / "res" / "license.txt") + "\n" + std::string(77, '-') +
                               "\nKorvane V1.03\n\nport.config found!\n";
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    EXPECT_NE(out.find("\nlen= "), std::string::npos) << out;
    EXPECT_NE(out.find("\n192.168.7.7:3000\n"), std::string::npos) << out;

    fs::remove_all(dir);
}

// `korvane FILE`: a session file named on the command line opens in the main
// window once it shows; an argument that names no session (a text file, a Qt
// option) leaves the program as it starts without one. Start-up prints as
// always before the session is opened.
TEST(Smoke, ASessionNamedOnTheCommandLineOpensInTheMainWindow) {
    std::string why;
    const auto p = program(why);
    if (!p) GTEST_SKIP() << why;
    const Buttons at = buttons();
    // A session with a record on show, saved by a window of this build.
    const fs::path made = fs::temp_directory_path() / ("korvane-smoke-session-" + std::to_string(::getpid()));
    fs::create_directories(made);
    {
        console::Capture quiet;
        Window w("");
        w.acquisition->setRecord(std::make_shared<const Record>(toneRecord(1000, 1e-6, {Tone{}})));
        ASSERT_TRUE(w.saveSession(QString::fromStdString((made / "bench.korvane").string())));
        ASSERT_TRUE(waitUntil([&] { return !w.busy(); }, 30000));
    }
    struct Case {
        std::string args;
        bool opens;
    };
    for (const Case& c : {Case{"-style fusion bench.korvane", true}, Case{"notes.txt -style fusion", false}}) {
        const XvfbRun run = runUnderXvfb(
            p->binary, p->source, at, c.args,
            [&](const fs::path& dir) {
                fs::copy_file(made / "bench.korvane", dir / "bench.korvane");
                std::ofstream(dir / "notes.txt") << "not a session\n";
            },
            // Ended once the session is open, or 3 s after the window showed.
            "i=0; while ! grep -q '^Opened session' out.txt && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done\n"
            "kill $pid\n");
        const std::string out = readAll(run.dir / "out.txt");
        EXPECT_EQ(run.rc, 0) << c.args << "\n" << run.log;
        EXPECT_EQ(readAll(run.dir / "seen.txt").rfind("main-window-shown\n", 0), 0u) << c.args;
        EXPECT_EQ(out.find("Opened session bench.korvane") != std::string::npos, c.opens) << c.args << "\n" << out;
        EXPECT_EQ(out.rfind(readAll(run.dir / "res" / "license.txt") + "\n", 0), 0u) << c.args << "\n" << out;
        EXPECT_EQ(readAll(run.dir / "err.txt").find("bench.korvane"), std::string::npos) << readAll(run.dir / "err.txt");
        fs::remove_all(run.dir);
    }
    fs::remove_all(made);
}

}  // namespace
