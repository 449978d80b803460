// korvane-cli: list, capture, screen, convert and render.
#include <QFileInfo>

#include <chrono>
#include <csignal>
#include <new>
#include <cstdio>
#include <fstream>

#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/job.h"
#include "driver/port_config.h"
#include "driver/record_files.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "driver/recorder.h"
#include "files/formats.h"
#include "files/session.h"
#include "tools/cli/cli.h"

namespace cli {

// argc counts the program name and the command word, so 2 means that nothing followed `list`. A
// resource name typed after it is a usage error, not a filter.
int cmdList(int argc) {
    if (argc != 2) throw UsageError("list takes no arguments");
    const std::vector<std::string> names = frontend::listResources();
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
}

// Runs one of three captures. --until hands over to captureUntil, --count to captureSeries, and
// with neither this function makes a single capture and saves it to the files named. Each usage
// check of the single capture comes before connect, so a mistyped command line fails without the
// instrument being opened.
int cmdCapture(int argc, char** argv) {
    std::vector<std::string> known = {"--channels", "--baud"};
    // The single-file options come from the format table, so an entry with a cliOption is accepted
    // here, and picked up by the loop that fills `outputs`, without being named in this function.
    for (const auto& f : files::formats())
        if (!f.cliOption.empty()) known.push_back(f.cliOption);
    known.insert(known.end(), {"--size", "--count", "--interval", "--out", "--format", "--until", "--search-channel", "--max",
                               "--level", "--low", "--high", "--hysteresis", "--polarity", "--time", "--session", "--keep",
                               "--budget"});
    Args a = parse(argc, argv, 2, known);
    if (a.positional.size() != 1) throw UsageError("capture takes one RESOURCE");
    const std::string resource = a.positional[0];
    // The result holds one flag per channel with channel 1 at index 0: "1,3" gives true, false,
    // true, false. Without --channels it is channel 1 alone.
    auto ticked = parseChannels(a.options.count("--channels") ? a.options["--channels"] : "1");
    int baud = a.options.count("--baud") ? toInt(a.options["--baud"], "--baud") : kDefaultBaudRate;
    // Parsed ahead of the mode branches, so a malformed --size is refused in every mode, although
    // w and h themselves serve only the single capture below.
    auto [w, h] = a.options.count("--size") ? parseSize(a.options["--size"]) : std::pair{kDefaultWidth, kDefaultHeight};
    if (a.has("--until")) return captureUntil(a, resource, ticked, baud);
    // Reached only without --until. The test stands before the --count branch, so that `--count 5
    // --level 1` is refused here instead of the level being silently passed over by a series.
    for (const char* search : {"--search-channel", "--max", "--level", "--low", "--high", "--hysteresis", "--polarity", "--time"})
        if (a.has(search)) throw UsageError(std::string(search) + " goes with --until");
    if (a.has("--count")) return captureSeries(a, resource, ticked, baud);
    // From here on neither --until nor --count was given, so options that belong to those modes
    // are errors rather than being ignored.
    for (const char* series : {"--interval", "--out", "--format"})
        if (a.has(series)) throw UsageError(std::string(series) + " goes with --count");
    for (const char* kept : {"--session", "--keep", "--budget"})
        if (a.has(kept)) throw UsageError(std::string(kept) + " goes with --count or --until");
    // One file per format asked for, in the table's order.
    std::vector<std::pair<std::string, std::string>> outputs;
    // Holds addresses of entries in the format table, which must therefore stay in place until the
    // saved lines are printed. It is filled in step with `outputs`.
    std::vector<const files::Format*> asked;
    for (const auto& f : files::formats()) {
        if (f.cliOption.empty() || !a.has(f.cliOption)) continue;
        requireExtension(f.cliOption, a.options[f.cliOption], f.extensions);
        outputs.push_back({f.cliOption, a.options[f.cliOption]});
        asked.push_back(&f);
    }
    // Done before connecting: two formats written to one path would leave only one of the results,
    // and that is better said before a capture is spent on it.
    requireDistinct(outputs);

    auto dso = frontend::connect(resource, baud);
    frontend::checkChannels(*dso, ticked, resource);
    // Ctrl-C (or SIGTERM) stops the capture and the saves after it the way the
    // window's Stop does; the outputs are renamed together at the end, so a
    // stop at any point before leaves every one of them as it was.
    StopOnSignal interrupt;
    // Builds the Failure and leaves the throw to the caller. The instrument's session is closed
    // first, if one is open, since both stop paths leave the function through here.
    auto stopped = [&] {
        if (dso->hasSession()) dso->closeIO();
        return Failure(resource + ": capture stopped by " + StopOnSignal::cause() + "; nothing was written");
    };
    std::vector<std::string> missing;
    // Only a stop is translated; other exceptions from the capture pass through with their own
    // message. Channels that gave nothing are not an exception: they come back in `missing` and
    // are reported after the saves.
    try {
        missing = frontend::captureChannels(*dso, ticked, resource);
    } catch (const job::Stopped&) {
        throw stopped();
    }
    std::string savedLines;  // "Saved ... to FILE." once the files are in place
    try {
        // w and h are structured bindings, which a lambda cannot capture by reference in C++17, so
        // they are copied in by name. The rest is captured by reference, which holds because
        // commitTogether calls the lambda before it returns.
        commitTogether([&, w = w, h = h] {
            for (const files::Format* f : asked) {
                const std::string& file = a.options[f->cliOption];
                // Images are drawn with the whole record (no range), no overlays and no
                // announcement. Announcing here would claim a saved file before the group is
                // published; the loop after the commit says it instead.
                if (!f->writesRecords()) {
                    renderPng(dso->record, file, w, h, std::nullopt, nullptr, false);
                } else if (f->instrumentLayout) {
                    frontend::save(dso->record, file, *f, {});  // its lines as it writes
                } else {
                    // "Saved ... to FILE." once every file is in place.
                    console::Capture held;
                    // The save's own output goes into `held` and from there into savedLines. If a
                    // later file fails or a stop comes, savedLines is never printed and no line
                    // claims a file that was not put in place.
                    frontend::save(dso->record, file, *f, files::sourceOf(*dso));
                    savedLines += held.out();
                }
            }
        });
    } catch (const job::Stopped&) {
        throw stopped();
    }
    // Runs only once commitTogether has returned. Image lines follow the held lines of the record
    // files, whatever the table's order.
    for (const files::Format* f : asked)
        if (!f->writesRecords()) savedLines += console::format("Saved image to %s.\n", a.options[f->cliOption].c_str());
    if (!savedLines.empty()) console::progress(savedLines);
    if (dso->connection_status == 1) dso->closeIO();
    // A partial capture still ends in a Failure, after the files are in place and the link is
    // closed. With no file asked for, the message says what was captured; one file "holds" the
    // channels, two or more "hold" them.
    if (!missing.empty()) {
        // What the other channels gave is saved; the line says what the files hold.
        std::vector<std::string> files;
        // channelNames serves here as a plain joiner for file names as well as for channels.
        for (const auto& o : outputs) files.push_back(o.second);
        const std::string held = channelNames(std::vector<std::string>(dso->record.ch_list.begin(), dso->record.ch_list.end()));
        throw Failure(resource + ": " + channelNames(missing) + " never became ready; " +
                      (files.empty() ? held + " captured, nothing asked to be saved"
                                     : channelNames(files) + (files.size() == 1 ? " holds " : " hold ") + held + " only"));
    }
    return 0;
}

// Fetches the instrument's own screen image and writes it as a PNG. Both arguments and the
// extension are checked before connecting. There is a single output, so it is written directly and
// not through commitTogether.
int cmdScreen(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--png", "--baud"});
    if (a.positional.size() != 1 || !a.options.count("--png")) throw UsageError("screen takes RESOURCE --png FILE");
    const std::string resource = a.positional[0];
    int baud = a.options.count("--baud") ? toInt(a.options["--baud"], "--baud") : kDefaultBaudRate;
    requireExtension("--png", a.options["--png"], {".png"});
    auto dso = frontend::connect(resource, baud);
    StopOnSignal interrupt;
    // The stop message covers the transfer from the instrument, where nothing has been written
    // yet; the save has its own handlers below.
    try {
        frontend::captureScreen(*dso, resource);
    } catch (const job::Stopped&) {
        if (dso->hasSession()) dso->closeIO();
        throw Failure(resource + ": screen capture stopped by " + StopOnSignal::cause() + "; nothing was written");
    }
    console::line("Image is ready!");
    const std::string file = a.options["--png"];
    // bad_alloc derives from std::exception, so it needs the earlier clause; otherwise running out
    // of memory would be reported as a failure of the output file.
    try {
        files::saveScreenPng(*dso, QString::fromStdString(file));
    } catch (const std::bad_alloc&) {
        throw;  // said in words by main
    } catch (const std::exception& e) {
        throw resourceFailure(file, e.what());
    }
    console::line(console::format("Saved image to %s.", file.c_str()));
    dso->closeIO();
    return 0;
}

namespace {

// One record of a session on one line: its channels, length and rate, and
// what the history knew of it.
std::string recordLine(const Record& r) {
    // Two channels CH1 and CH2 with 1000 points and a dt of 1e-6 s give "CH1, CH2; 1000 samples at
    // 1000000 Sa/s". Logic names follow the analog ones after a semicolon, marked "(logic)", or
    // stand alone when there are no analog channels.
    std::string names;
    for (std::size_t s = 0; s < r.channelCount(); ++s) names += (names.empty() ? "" : ", ") + r.ch_list[s];
    std::string logic;
    for (const auto& n : r.logic.names) logic += (logic.empty() ? "" : ", ") + n;
    if (!logic.empty()) names += (names.empty() ? "" : "; ") + logic + " (logic)";
    // The first analog channel's sample period stands for the whole record; the logic period is
    // used only when there is no analog channel to index. A missing point count prints as 0.
    const double dt = r.channelCount() ? r.dt[0] : r.logic.dt;
    const long long n = r.points_num.value_or(0);
    return names + "; " + std::to_string(n) + " samples at " +
           (dt > 0 ? console::format("%.10g", 1 / dt) : std::string("an unknown rate")) + " Sa/s";
}

// Extends recordLine with what the session knows of the record. A sequence or arrival time of 0
// and an empty origin or label mean "not known" and leave their part out, so the line has no empty
// fields.
std::string sessionRecordLine(const files::SessionRecord& r) {
    std::string line = recordLine(*r.record);
    if (r.sequence) line += "; sequence " + std::to_string(r.sequence);
    if (r.arrivedMs)
        line += "; arrived " + recording::isoTime(recording::Clock::time_point(std::chrono::milliseconds(r.arrivedMs)));
    if (!r.origin.empty()) line += "; from " + r.origin;
    if (!r.label.empty()) line += "; label " + jsonString(r.label);  // quoted: a label may hold anything
    return line;
}

// convert SESSION --show: the session's records, without reading their samples.
int showSession(const std::string& input) {
    // Tested apart from the parsing so that a missing file is an ordinary Failure, while a file
    // that exists but cannot be described is of kind RejectedFile.
    if (!QFileInfo::exists(QString::fromStdString(input))) throw Failure(input + ": file not found");
    files::Session s;
    try {
        s = files::describeSession(input);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what(), Failure::Kind::RejectedFile);
    }
    std::printf("Session saved by Korvane %s\n", s.savedBy.empty() ? "(unknown)" : s.savedBy.c_str());
    std::printf("On show: %s\n", s.shown ? sessionRecordLine(*s.shown).c_str() : "nothing");
    std::printf("Pinned records: %zu\n", s.pinned.size());
    // Numbering starts at 1 and is the N of the hint printed last: the record at index 2 is listed
    // as "- 3" and read as INPUT:3.
    for (std::size_t i = 0; i < s.pinned.size(); ++i)
        std::printf("- %zu: %s\n", i + 1, sessionRecordLine(s.pinned[i]).c_str());
    std::printf("References: %zu\n", s.references.size());
    for (std::size_t i = 0; i < s.references.size(); ++i) {
        const auto& r = s.references[i];
        std::printf("- %zu: %s; %s; from %s\n", i + 1, jsonString(r.name).c_str(), recordLine(*r.record).c_str(),
                    r.path.c_str());
    }
    if (!s.pinned.empty()) std::printf("Pinned record N is read as %s:N\n", input.c_str());
    return 0;
}

// convert INPUT --show: what a file holds, as sigrok-cli --show lists a session.
int showFile(const std::string& input) {
    // formatOf may return null for a name it does not know. Such a file goes on to load like the
    // others, and what load makes of it decides the outcome.
    const files::Format* format = files::formatOf(input);
    if (format && (format->holds & files::kSession)) return showSession(input);
    std::unique_ptr<Record> dso;
    {
        // The braces matter: `quiet` must end before the first printf, or the listing would be
        // captured along with what load prints.
        console::Capture quiet;  // the listing alone on stdout
        dso = load(input);
    }
    const double dt = dso->channelCount() ? dso->dt[0] : dso->logic.dt;
    std::printf("Samplerate: %s\n", dt > 0 ? console::format("%.10g", 1 / dt).c_str() : "unknown");
    std::printf("Channels: %zu\n", dso->channelCount() + dso->logic.count());
    for (std::size_t s = 0; s < dso->channelCount(); ++s) std::printf("- %s: analog (%s)\n", dso->ch_list[s].c_str(), dso->vunit[s].c_str());
    for (const auto& name : dso->logic.names) std::printf("- %s: logic\n", name.c_str());
    if (!dso->logic.empty()) std::printf("Logic unitsize: %zu\nLogic sample count: %zu\n", dso->logic.unitsize, dso->logic.samples);
    // The length of the first analog channel is given for all of them; the test keeps iWave[0]
    // from being read in a record with logic channels only.
    if (dso->channelCount()) std::printf("Analog sample count: %zu\n", dso->iWave[0].size());
    return 0;
}

}  // namespace

// Converts INPUT to the format that OUTPUT's extension names, or lists INPUT with --show. That
// flag has no value, while parse demands one for each option, so it is taken out of the arguments
// first. The program name and command word stay at indexes 0 and 1, which keeps parse's start at 2
// right.
int cmdConvert(int argc, char** argv) {
    std::vector<char*> rest;
    bool show = false;
    for (int i = 0; i < argc; ++i) {
        if (i >= 2 && std::string(argv[i]) == "--show") show = true;
        else rest.push_back(argv[i]);
    }
    // The list of known options is empty, so any argument beginning with "--" other than --show is
    // refused.
    Args a = parse(static_cast<int>(rest.size()), rest.data(), 2, {});
    if (show) {
        if (a.positional.size() != 1) throw UsageError("convert --show takes one INPUT");
        return showFile(a.positional[0]);
    }
    // One list serves both the usage text and the check of OUTPUT, so the two name the same
    // formats.
    std::vector<std::string> extensions;
    for (const auto& f : files::formats())
        if (f.writesRecords()) extensions.insert(extensions.end(), f.extensions.begin(), f.extensions.end());
    if (a.positional.size() != 2) throw UsageError("convert takes INPUT OUTPUT" + files::listed(extensions));
    const std::string& input = a.positional[0];
    const std::string& output = a.positional[1];
    requireExtension("convert", output, extensions);
    StopOnSignal interrupt;
    try {
        auto dso = load(input);
        // An HDF5 or sigrok session input keeps naming the instrument it came from.
        const files::Format& format = *files::formatOf(output);
        // formatOf(output) is dereferenced without a null test and so relies on requireExtension
        // having accepted the name above. Formats that do not keep a source get an empty one, and
        // the input is then not asked for it.
        frontend::save(*dso, output, format, format.keepsSource ? frontend::sourceOfFile(input) : hdf5file::Source{});
    } catch (const job::Stopped&) {
        throw Failure(output + ": convert stopped by " + StopOnSignal::cause() + "; nothing was written");
    }
    return 0;
}

// Draws a file's record to a PNG. The order is fixed by what each check needs: the size, range
// syntax and extension are judged from the command line alone, whereas whether the range meets any
// samples can be told only after the load.
int cmdRender(int argc, char** argv) {
    Args a = parse(argc, argv, 2, {"--size", "--range", "--math", "--reference"});
    if (a.positional.size() != 2) throw UsageError("render takes INPUT OUTPUT.png");
    auto [w, h] = a.options.count("--size") ? parseSize(a.options["--size"]) : std::pair{kDefaultWidth, kDefaultHeight};
    std::optional<std::pair<double, double>> range;
    if (a.has("--range")) range = parseTimeRange(a.options["--range"]);
    requireExtension("render", a.positional[1], {".png"});
    StopOnSignal interrupt;
    // Loading is inside the try as well, so a stop while either input is being read ends with the
    // same message, under the output's name.
    try {
        auto dso = load(a.positional[0]);
        if (range) checkDrawnRange(*dso, a.positional[0], *range);
        if (!a.has("--math") && !a.has("--reference")) {
            renderPng(*dso, a.positional[1], w, h, range);
            return 0;
        }
        // Math traces are computed from the record being drawn; a reference is a second file,
        // loaded here under the name given. Both can be used at once.
        Overlays overlays;
        if (a.has("--math")) addMath(overlays, computeMath(*dso, a.options["--math"]));
        if (a.has("--reference")) addReference(overlays, load(a.options["--reference"]), a.options["--reference"]);
        renderPng(*dso, a.positional[1], w, h, range, &overlays);
    } catch (const job::Stopped&) {
        throw Failure(a.positional[1] + ": render stopped by " + StopOnSignal::cause() + "; nothing was written");
    }
    return 0;
}

}  // namespace cli
