// korvane-cli capture --count: a series of captures saved to a folder, as the
// window's "Record to folder" does, each file complete or not there at all.
#include <csignal>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "driver/capture_sequence.h"
#include "driver/recorder.h"
#include "driver/console.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) { interrupted = true; }

double toSeconds(const std::string& text) {
    std::size_t used = 0;
    double v = -1;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(v >= 0) || v > 86400)
        throw UsageError("--interval takes seconds from 0 to 86400: " + text);
    return v;
}

// Waits up to `seconds`, returning early on Ctrl-C.
void pause(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int captureSeries(Args& a, const std::string& resource, const std::array<bool, 4>& ticked, int baud) {
    const int count = toInt(a.options["--count"], "--count");
    if (count < 1) throw UsageError("--count must be at least 1");
    if (!a.has("--out")) throw UsageError("capture --count needs --out DIR");
    if (a.has("--csv") || a.has("--png")) throw UsageError("capture --count saves to --out; --csv and --png take one capture");
    const std::string format = a.has("--format") ? a.options["--format"] : "h5";
    if (format != "h5" && format != "csv") throw UsageError("--format is h5 or csv");
    const double interval = a.has("--interval") ? toSeconds(a.options["--interval"]) : 0.0;

    recording::Options options;
    options.folder = a.options["--out"];
    options.extension = format;
    struct stat st {};
    if (::stat(options.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure(options.folder + ": not a folder");

    auto dso = connect(resource, baud);
    for (int ch = 3; ch <= 4; ++ch)
        if (ticked[static_cast<std::size_t>(ch - 1)] && dso->chnum < ch)
            throw Failure(resource + ": the instrument has no channel " + std::to_string(ch));

    // Ctrl-C ends the series after the record being captured is saved.
    interrupted = false;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);

    long saved = 0;
    recording::Recorder recorder(options, recording::saverFor(format, dso->model, resource), [&](const recording::Event& e) {
        if (e.kind == recording::Event::Saved) {
            const std::string name = e.path.substr(e.path.rfind('/') + 1);
            console::line(console::format("saved %s (%ld of %d)", name.c_str(), e.saved, count));
            saved = e.saved;
        }
    });
    std::string failure;
    for (int i = 0; i < count && !interrupted; ++i) {
        if (i > 0) pause(interval);
        if (interrupted) break;
        try {
            capture::captureRawChannels(*dso, ticked, dso->chnum);
        } catch (const std::exception& e) {
            failure = resourceFailure(resource, std::string("capture failed: ") + e.what()).what();
            break;
        }
        if (dso->ch_list.empty()) {
            failure = resource + ": no ticked channel delivered data";
            break;
        }
        auto record = std::make_shared<const Record>(static_cast<const Record&>(*dso));
        if (!recorder.submit(std::move(record), recording::Clock::now())) break;
    }
    recorder.drain();
    if (dso->connection_status == 1) dso->closeIO();
    if (auto why = recorder.failure()) throw Failure(*why);
    if (!failure.empty()) throw Failure(failure);
    if (interrupted) throw Failure(console::format("stopped: %ld of %d records saved", saved, count));
    return 0;
}

}  // namespace cli
