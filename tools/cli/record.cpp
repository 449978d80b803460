// korvane-cli capture --count: a series of captures saved to a folder, as the
// window's "Record to folder" does, each file complete or not there at all.
#include <csignal>

#include <atomic>
#include <memory>
#include <cstdio>

#include "driver/console.h"
#include "driver/recorder.h"
#include "files/formats.h"
#include "tools/cli/cli.h"

namespace cli {

namespace {

// A signal handler receives no context, so the flag lives at file scope. The handler sets it,
// recordSeries polls it through a lambda, and captureSeries reads it once more to tell a stopped
// series from a complete one.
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
    // The used count refuses trailing text: "5s" converts to 5 but uses 1 of 2 characters. Writing
    // !(v >= 0) instead of v < 0 also refuses "nan", which std::stod accepts.
    if (used == 0 || used != text.size() || !(v >= 0) || v > 86400)
        throw UsageError("--interval takes seconds from 0 to 86400: " + text);
    return v;
}

}  // namespace

int captureSeries(Args& a, const std::string& resource, const std::array<bool, 4>& ticked, int baud) {
    const int count = toInt(a.options["--count"], "--count");
    if (count < 1) throw UsageError("--count must be at least 1");
    RunHistory kept(a, resource);
    if (!a.has("--out") && !kept.wanted()) throw UsageError("capture --count needs --out DIR or --session FILE");
    for (const auto& f : files::formats())
        if (!f.cliOption.empty() && a.has(f.cliOption))
            throw UsageError("capture --count saves to --out; " + f.cliOption + " takes one capture");
    const std::string format = folderFormat(a);
    const double interval = a.has("--interval") ? toSeconds(a.options["--interval"]) : 0.0;

    recording::Options options;
    options.folder = a.options.count("--out") ? a.options["--out"] : std::string();
    options.extension = format;
    if (a.has("--out")) frontend::checkFolder(options.folder);
    kept.checkFolder();

    auto dso = frontend::connect(resource, baud);
    frontend::checkChannels(*dso, ticked, resource);

    // Ctrl-C (or SIGTERM) ends the series after the record being captured is saved.
    interrupted = false;
    // The zeroed flags leave SA_RESTART off, so a signal can interrupt a blocking system call
    // instead of having it resumed.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    // The recorder's Saved events set one count and each record handed over raises the other.
    // Which of them measures the series depends on whether --out was given.
    long saved = 0, captured = 0;
    std::unique_ptr<recording::Recorder> recorder;
    if (a.has("--out"))
        recorder = std::make_unique<recording::Recorder>(
            options, recording::saverFor(format, dso->model, resource), [&](const recording::Event& e) {
                if (e.kind == recording::Event::Saved) {
                    const std::string name = e.path.substr(e.path.rfind('/') + 1);
                    console::line(console::format("saved %s (%ld of %d)", name.c_str(), e.saved, count));
                    saved = e.saved;
                }
            });
    const auto failure = frontend::recordSeries(
        *dso, ticked, resource, recorder.get(), count, interval, [] { return interrupted.load(); },
        [&](std::shared_ptr<const Record> record) {
            ++captured;
            kept.add(std::move(record), *dso);
        });
    // The connection is closed before any failure is thrown. The recorder's failure goes ahead of
    // the series' own, and either one leaves before a session is written.
    if (dso->connection_status == 1) dso->closeIO();
    if (recorder)
        if (auto why = recorder->failure()) throw Failure(*why);
    if (failure) throw *failure;
    // A stop that came after the last record changed nothing: the series is complete.
    const long done = recorder ? saved : captured;
    // Stopped after 3 of 10 records, the run still writes its session and then fails with
    // "stopped: 3 of 10 records saved", so the exit status is 1.
    if (interrupted && done < count) {
        kept.saveAfterStop();
        throw Failure(console::format("stopped: %ld of %d records %s", done, count, recorder ? "saved" : "captured"));
    }
    // The empty label leaves the last record on show but unpinned. With --keep 2 and five records
    // held, the third and fourth are pinned.
    kept.save("", [](long sequence, int) { return console::format("record %ld", sequence); });
    return 0;
}

}  // namespace cli
