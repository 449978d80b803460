// korvane-cli: the pieces every command shares.
#include "tools/cli/cli.h"

#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <qcustomplot.h>

#include <cmath>
#include <cstdlib>

#include "driver/record_files.h"
#include "driver/resources.h"
#include "render/waveform_plot.h"
#include "driver/console.h"
#include "driver/visa/resource_manager.h"

namespace cli {

namespace {

job::Control* g_interrupted = nullptr;
std::atomic<bool>* g_flag = nullptr;

extern "C" void stopOnInterrupt(int) {
    // Lock-free atomic stores only: safe in a signal handler.
    if (g_interrupted) g_interrupted->requestStop(true);
    if (g_flag) g_flag->store(true);
}

}  // namespace

InterruptStops::InterruptStops(std::atomic<bool>* flag) : scope_(control_) {
    g_interrupted = &control_;
    g_flag = flag;
    struct sigaction sa {};
    sa.sa_handler = stopOnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, &previous_);
}

InterruptStops::~InterruptStops() {
    ::sigaction(SIGINT, &previous_, nullptr);
    g_interrupted = nullptr;
    g_flag = nullptr;
}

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

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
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

std::pair<double, double> parseTimeRange(const std::string& text) {
    const auto colon = text.find(':');
    auto number = [&](const std::string& part) {
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        if (part.empty() || *end != '\0' || !std::isfinite(v)) throw UsageError("--range takes T0:T1 in seconds: " + text);
        return v;
    };
    if (colon == std::string::npos) throw UsageError("--range takes T0:T1 in seconds: " + text);
    const double t0 = number(text.substr(0, colon)), t1 = number(text.substr(colon + 1));
    if (t1 <= t0) throw UsageError("--range must end after it starts: " + text);
    return {t0, t1};
}

std::pair<int, int> parseSize(const std::string& text) {
    auto x = text.find('x');
    if (x == std::string::npos) throw UsageError("--size takes WxH, e.g. 1200x600");
    int w = toInt(text.substr(0, x), "the width"), h = toInt(text.substr(x + 1), "the height");
    if (w < 100 || h < 100 || w > 20000 || h > 20000) throw UsageError("--size must lie between 100 and 20000 per side");
    return {w, h};
}

void renderPng(const Record& dso, const std::string& file, int width, int height,
               std::optional<std::pair<double, double>> range, const Overlays* overlays) {
    QCustomPlot plot;
    plot.resize(width, height);
    if (plot::drawWaveform(plot, dso) != 0) throw Failure(file + ": drawing failed");
    if (range) plot::showTimes(plot, range->first, range->second);
    if (overlays) drawOverlays(plot, dso, *overlays, width);
    try {
        files::writePng(plot::plotImage(plot, width, height), file);
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
    console::line(console::format("Saved image to %s.", file.c_str()));
}

void saveCsv(const Record& dso, const std::string& file) {
    if (!files::saveRecordCsv(dso, file)) throw Failure(file + ": nothing to save");
}

void saveH5(const Record& dso, const std::string& file, const hdf5file::Source& source) {
    if (!files::saveRecordHdf5(dso, file, source)) throw Failure(file + ": nothing to save");
}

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
    if (n < 0) throw Failure(input + ": not a readable waveform file (.csv or .lsf of a known format, or .h5)");
    if (n == 0 || dso->ch_list.empty()) throw Failure(input + ": the file names no channel");
    return dso;
}

}  // namespace cli
