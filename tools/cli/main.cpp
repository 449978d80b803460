// korvane-cli: the window's driver, file and plot code for scripts and batch jobs.
#include <QApplication>
#include <QFileInfo>
#include <QImage>

#include <qcustomplot.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture_control.h"
#include "app/file_commands.h"
#include "app/main_window.h"
#include "app/port_config.h"
#include "app/resource_filter.h"
#include "app/session_settings.h"
#include "app/waveform_plot.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/visa/resource_manager.h"

namespace {

const char* const kUsage =
    "usage:\n"
    "  korvane-cli list                                   resources the selection window would offer\n"
    "  korvane-cli capture RESOURCE [--channels 1,3] [--baud N] [--csv FILE] [--png FILE]\n"
    "  korvane-cli screen RESOURCE --png FILE             the instrument's screen as an 800 x 480 PNG\n"
    "  korvane-cli convert INPUT OUTPUT.csv               any readable waveform file to a Fast CSV\n"
    "  korvane-cli render INPUT OUTPUT.png [--size WxH]   a waveform file drawn as the window draws it\n"
    "  korvane-cli --help | --version\n";

// The size of the window's canvas when it opens.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 400;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure that names what failed; the message is the whole stderr line.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

Args parse(int argc, char** argv, int first, const std::vector<std::string>& known) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            bool ok = false;
            for (const auto& k : known) ok = ok || k == s;
            if (!ok) throw UsageError("unknown option " + s);
            if (i + 1 >= argc) throw UsageError(s + " needs a value");
            a.options[s] = argv[++i];
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

int toInt(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) throw UsageError(what + " must be a whole number: " + text);
    return v;
}

std::array<bool, 4> parseChannels(const std::string& text) {
    std::array<bool, 4> ticked{};
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int ch = toInt(item, "a channel");
        if (ch < 1 || ch > 4) throw UsageError("channels are 1 to 4: " + item);
        ticked[static_cast<std::size_t>(ch - 1)] = true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return ticked;
}

std::pair<int, int> parseSize(const std::string& text) {
    auto x = text.find('x');
    if (x == std::string::npos) throw UsageError("--size takes WxH, e.g. 1200x600");
    int w = toInt(text.substr(0, x), "the width"), h = toInt(text.substr(x + 1), "the height");
    if (w < 100 || h < 100 || w > 20000 || h > 20000) throw UsageError("--size must lie between 100 and 20000 per side");
    return {w, h};
}

void renderPng(const Dso& dso, const std::string& file, int width, int height) {
    QCustomPlot plot;
    plot.resize(width, height);
    if (plot::drawWaveform(plot, dso, 0, [](int) {}) != 0) throw Failure(file + ": drawing failed");
    if (!plot.savePng(QString::fromStdString(file), width, height, 1.0, files::kPngQuality))
        throw Failure(file + ": cannot write the PNG file");
    console::line(console::format("Saved image to %s.", file.c_str()));
}

void saveCsv(const Dso& dso, const std::string& file) {
    if (!files::saveRecordCsv(dso, file)) throw Failure(file + ": nothing to save");
}

// "RESOURCE: reason", unless the reason names the resource already.
Failure resourceFailure(const std::string& resource, const std::string& reason) {
    if (reason.find(resource) != std::string::npos) return Failure(reason);
    return Failure(resource + ": " + reason);
}

std::unique_ptr<Dso> connect(const std::string& resource, int baud) {
    visa::ResourceManager manager;
    std::unique_ptr<visa::Session> session;
    try {
        session = openSession(&manager, resource, baud);
    } catch (const std::exception& e) {
        throw resourceFailure(resource, e.what());
    }
    std::unique_ptr<Dso> dso;
    try {
        dso = std::make_unique<Dso>(std::move(session));
    } catch (const std::exception& e) {
        throw resourceFailure(resource, e.what());
    }
    if (dso->connection_status != 1) throw Failure(resource + ": instrument not supported");
    return dso;
}

int cmdList(int argc) {
    if (argc != 2) throw UsageError("list takes no arguments");
    std::vector<std::string> names;
    try {
        visa::ResourceManager manager;
        for (const auto& n : manager.list("?*"))
            if (isOfferedResource(n)) names.push_back(n);
    } catch (const std::exception& e) {
        console::error(std::string("resource listing failed: ") + e.what());
    }
    std::ifstream config("port.config");
    if (config) {
        for (const auto& entry : readPortConfigEntries(config))
            if (isOfferedEntry(entry)) names.push_back(socketResourceName(entry));
    }
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
}

int cmdCapture(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--channels", "--baud", "--csv", "--png", "--size"});
    if (a.positional.size() != 1) throw UsageError("capture takes one RESOURCE");
    const std::string resource = a.positional[0];
    auto ticked = parseChannels(a.options.count("--channels") ? a.options["--channels"] : "1");
    int baud = a.options.count("--baud") ? toInt(a.options["--baud"], "--baud") : 9600;
    auto [w, h] = a.options.count("--size") ? parseSize(a.options["--size"]) : std::pair{kDefaultWidth, kDefaultHeight};

    auto dso = connect(resource, baud);
    for (int ch = 3; ch <= 4; ++ch)
        if (ticked[static_cast<std::size_t>(ch - 1)] && dso->chnum < ch)
            throw Failure(resource + ": the instrument has no channel " + std::to_string(ch));
    try {
        capture::captureRawChannels(*dso, ticked, dso->chnum);
    } catch (const std::exception& e) {
        throw resourceFailure(resource, std::string("capture failed: ") + e.what());
    }
    if (dso->ch_list.empty()) throw Failure(resource + ": no ticked channel delivered data");
    if (a.options.count("--csv")) saveCsv(*dso, a.options["--csv"]);
    if (a.options.count("--png")) renderPng(*dso, a.options["--png"], w, h);
    if (dso->connection_status == 1) dso->closeIO();
    return 0;
}

int cmdScreen(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--png", "--baud"});
    if (a.positional.size() != 1 || !a.options.count("--png")) throw UsageError("screen takes RESOURCE --png FILE");
    const std::string resource = a.positional[0];
    int baud = a.options.count("--baud") ? toInt(a.options["--baud"], "--baud") : 9600;
    auto dso = connect(resource, baud);
    try {
        capture::captureScreen(*dso);
    } catch (const std::exception& e) {
        throw resourceFailure(resource, std::string("screen capture failed: ") + e.what());
    }
    console::line("Image is ready!");
    const std::string file = a.options["--png"];
    try {
        files::saveScreenPng(*dso, QString::fromStdString(file));
    } catch (const std::exception& e) {
        throw Failure(file + ": " + e.what());
    }
    console::line(console::format("Saved image to %s.", file.c_str()));
    dso->closeIO();
    return 0;
}

// Loads a waveform file the way the Load command does; fails with a clear line.
std::unique_ptr<Dso> load(const std::string& input) {
    if (!QFileInfo::exists(QString::fromStdString(input))) throw Failure(input + ": file not found");
    auto dso = std::make_unique<Dso>();
    console::line("Reading file...");
    int n = 0;
    try {
        n = dso->readRawDataFile(input);
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
    if (n < 0) throw Failure(input + ": not a readable waveform file (.csv or .lsf of a known format)");
    if (n == 0 || dso->ch_list.empty()) throw Failure(input + ": the file names no channel");
    return dso;
}

int cmdConvert(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {});
    if (a.positional.size() != 2) throw UsageError("convert takes INPUT OUTPUT.csv");
    auto dso = load(a.positional[0]);
    saveCsv(*dso, a.positional[1]);
    return 0;
}

int cmdRender(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--size"});
    if (a.positional.size() != 2) throw UsageError("render takes INPUT OUTPUT.png");
    auto [w, h] = a.options.count("--size") ? parseSize(a.options["--size"]) : std::pair{kDefaultWidth, kDefaultHeight};
    auto dso = load(a.positional[0]);
    renderPng(*dso, a.positional[1], w, h);
    return 0;
}

// Qt's own notices (runtime folders, fonts) are not ours to report: stderr
// carries one line per failure, so only Qt's critical messages pass.
void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
}

}  // namespace

int main(int argc, char** argv) {
    // Drawing needs widgets but never a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("korvane-cli %s\n", app::version);
        return 0;
    }
    qInstallMessageHandler(quietQtMessages);
    int qargc = 1;
    QApplication app(qargc, argv);
    try {
        if (cmd == "list") return cmdList(argc);
        if (cmd == "capture") return cmdCapture(argc, argv);
        if (cmd == "screen") return cmdScreen(argc, argv);
        if (cmd == "convert") return cmdConvert(argc, argv);
        if (cmd == "render") return cmdRender(argc, argv);
        throw UsageError("unknown command " + cmd);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "korvane-cli: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane-cli: %s\n", e.what());
        return 1;
    }
}
