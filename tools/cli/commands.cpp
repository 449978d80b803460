// korvane-cli: list, capture, screen, convert and render.
#include <QFileInfo>

#include <cstdio>
#include <fstream>

#include "driver/capture_sequence.h"
#include "driver/record_files.h"
#include "driver/port_config.h"
#include "driver/resources.h"
#include "driver/console.h"
#include "driver/job.h"
#include "driver/visa/resource_manager.h"
#include "tools/cli/cli.h"

namespace cli {

int cmdList(int argc) {
    if (argc != 2) throw UsageError("list takes no arguments");
    std::vector<std::string> listed, entries;
    try {
        visa::ResourceManager manager;
        listed = manager.list("?*");
    } catch (const std::exception& e) {
        console::error(std::string("resource listing failed: ") + e.what());
    }
    std::ifstream config("port.config", std::ios::binary);
    if (config) entries = readPortConfigEntries(config);
    // The same choice as the selection window's; an entry it offers but cannot
    // open (no port) is reported here, as clicking it there reports it.
    const OfferedResources offered = offeredResources(listed, entries);
    std::vector<std::string> names = offered.resources;
    for (const auto& entry : offered.entries) {
        try {
            names.push_back(socketResourceName(entry));
        } catch (const std::exception& e) {
            console::error(e.what());
        }
    }
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
}

int cmdCapture(int argc, char** argv) {
    Args a = parse(argc, argv, 2,
                   {"--channels", "--baud", "--csv", "--h5", "--png", "--size", "--count", "--interval", "--out", "--format"});
    if (a.positional.size() != 1) throw UsageError("capture takes one RESOURCE");
    const std::string resource = a.positional[0];
    auto ticked = parseChannels(a.options.count("--channels") ? a.options["--channels"] : "1");
    int baud = a.options.count("--baud") ? toInt(a.options["--baud"], "--baud") : kDefaultBaudRate;
    auto [w, h] = a.options.count("--size") ? parseSize(a.options["--size"]) : std::pair{kDefaultWidth, kDefaultHeight};
    if (a.has("--count")) return captureSeries(a, resource, ticked, baud);
    for (const char* series : {"--interval", "--out", "--format"})
        if (a.has(series)) throw UsageError(std::string(series) + " goes with --count");

    auto dso = connect(resource, baud);
    for (int ch = 3; ch <= 4; ++ch)
        if (ticked[static_cast<std::size_t>(ch - 1)] && dso->chnum < ch)
            throw Failure(resource + ": the instrument has no channel " + std::to_string(ch));
    // Ctrl-C stops the capture (and a CSV save after it) the way the window's
    // Stop does; nothing is written from a stopped capture.
    InterruptStops interrupt;
    auto stopped = [&] {
        if (dso->hasSession()) dso->closeIO();
        return Failure(resource + ": capture stopped by an interrupt (Ctrl-C); nothing was written");
    };
    try {
        capture::captureRawChannels(*dso, ticked, dso->chnum);
    } catch (const job::Stopped&) {
        throw stopped();
    } catch (const std::exception& e) {
        throw resourceFailure(resource, std::string("capture failed: ") + e.what());
    }
    if (dso->ch_list.empty()) throw Failure(resource + ": no ticked channel delivered data");
    try {
        if (a.options.count("--csv")) saveCsv(*dso, a.options["--csv"]);
        if (a.options.count("--h5")) saveH5(*dso, a.options["--h5"], files::sourceOf(*dso));
    } catch (const job::Stopped&) {
        throw stopped();
    }
    if (a.options.count("--png")) renderPng(*dso, a.options["--png"], w, h);
    if (dso->connection_status == 1) dso->closeIO();
    return 0;
}

int cmdScreen(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--png", "--baud"});
    if (a.positional.size() != 1 || !a.options.count("--png")) throw UsageError("screen takes RESOURCE --png FILE");
    const std::string resource = a.positional[0];
    int baud = a.options.count("--baud") ? toInt(a.options["--baud"], "--baud") : kDefaultBaudRate;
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
        throw resourceFailure(file, e.what());
    }
    console::line(console::format("Saved image to %s.", file.c_str()));
    dso->closeIO();
    return 0;
}

int cmdConvert(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {});
    if (a.positional.size() != 2) throw UsageError("convert takes INPUT OUTPUT.csv or INPUT OUTPUT.h5");
    const std::string& input = a.positional[0];
    const std::string& output = a.positional[1];
    auto dso = load(input);
    if (!hdf5file::isHdf5Name(output)) {
        saveCsv(*dso, output);
        return 0;
    }
    // An HDF5 input keeps naming the instrument it came from.
    hdf5file::Source source;
    if (hdf5file::isHdf5Name(input)) source = hdf5file::readSource(input);
    saveH5(*dso, output, source);
    return 0;
}

int cmdRender(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--size", "--range", "--math", "--reference"});
    if (a.positional.size() != 2) throw UsageError("render takes INPUT OUTPUT.png");
    auto [w, h] = a.options.count("--size") ? parseSize(a.options["--size"]) : std::pair{kDefaultWidth, kDefaultHeight};
    std::optional<std::pair<double, double>> range;
    if (a.has("--range")) range = parseTimeRange(a.options["--range"]);
    auto dso = load(a.positional[0]);
    if (!a.has("--math") && !a.has("--reference")) {
        renderPng(*dso, a.positional[1], w, h, range);
        return 0;
    }
    Overlays overlays;
    if (a.has("--math")) overlays.math = computeMath(*dso, a.options["--math"]);
    std::unique_ptr<Dso> reference;
    if (a.has("--reference")) {
        reference = load(a.options["--reference"]);
        overlays.reference = reference.get();
        overlays.referenceName = QFileInfo(QString::fromStdString(a.options["--reference"])).fileName().toStdString();
    }
    renderPng(*dso, a.positional[1], w, h, range, &overlays);
    return 0;
}

}  // namespace cli
