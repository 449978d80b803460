// korvane-cli: the pieces every command shares.
#include "tools/cli/cli.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <new>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include <qcustomplot.h>

#include "analysis/measure.h"
#include "driver/console.h"
#include "driver/job.h"
#include "driver/record_files.h"
#include "driver/resources.h"
#include "driver/visa/resource_manager.h"
#include "files/formats.h"
#include "files/wavefile_io.h"
#include "render/waveform_plot.h"

namespace cli {

// Splits the arguments from `first` on into options and positionals. Each option takes the
// following argument as its value, whatever it looks like, so a negative number such as -0.5 works
// as a value. An argument with a single dash in front is positional. An option given twice keeps
// its last value.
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
    auto escape = [&out](unsigned c) {
        // Room for the backslash, the u, four digits and the terminator, 7 bytes in all. Callers
        // pass a single byte's value, so four digits are enough.
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // UTF-8 as it stands; a byte that is not (a Latin-1 name from
            // another program's file) as the character it is in Latin-1, so
            // the output stays valid JSON.
            std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (n > 1 && i + n <= s.size() && wavefile::isValidUtf8(std::string_view(s).substr(i, n))) {
                out.append(s, i, n);
                i += n;
            } else {
                escape(c);
                ++i;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            escape(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// The whole text must be the number. stoi stops at the first character it cannot use, so "12x"
// leaves `used` at 2 of 3 and is refused. Empty text and values beyond int throw and end in the
// same usage error. Leading blanks and a sign are accepted by stoi; the callers check the range.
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
    // The test is <= so that an empty item at the very end is still read: for "1," pos becomes 2,
    // the item is empty and toInt refuses it. Empty text fails the same way. Naming a channel
    // twice has no further effect.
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

// Splits a list without interpreting it: items may be names as well as numbers, blanks are not
// trimmed, and order and repeats are kept. The result has at least one item, since an empty one
// throws.
std::vector<std::string> channelList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (out.back().empty()) throw UsageError("a channel list has an empty item: " + text);
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

// Resolves a channel by requireChannel and puts the file and the channel's use in front of its
// complaint, so that a command reading several files says which one lacks the channel.
ChannelChoice channelOf(const Record& record, const std::string& text, const std::string& file, const std::string& what) {
    try {
        return requireChannel(record, text);
    } catch (const std::runtime_error& e) {
        throw Failure(file + ": the " + what + " " + e.what());
    }
}

// For uses that need voltage samples: `use` names the operation in the message, `what` the
// channel's part in it. The index returned counts analog channels, since logic ones are refused.
int analogSlotOf(const Record& record, const std::string& text, const std::string& file, const std::string& use,
                 const std::string& what) {
    const ChannelChoice c = channelOf(record, text, file, what);
    if (c.logic) throw Failure(file + ": " + c.name + " is a logic channel; " + use + " needs an analog one");
    return c.index;
}

std::pair<double, double> parseTimeRange(const std::string& text) {
    const auto colon = text.find(':');
    auto number = [&](const std::string& part) {
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        // Each test catches something different: strtod reads empty text as 0 with nothing left
        // over, a leftover character marks "5s" or the second colon of "1:2:3", and isfinite
        // refuses "inf" and "nan", which strtod accepts.
        if (part.empty() || *end != '\0' || !std::isfinite(v)) throw UsageError("--range takes T0:T1 in seconds: " + text);
        return v;
    };
    if (colon == std::string::npos) throw UsageError("--range takes T0:T1 in seconds: " + text);
    const double t0 = number(text.substr(0, colon)), t1 = number(text.substr(colon + 1));
    // Callers can rely on a width above zero; equal ends are refused too.
    if (t1 <= t0) throw UsageError("--range must end after it starts: " + text);
    return {t0, t1};
}

// Splits at the first x, so "1200x600" gives 1200 and 600, and a second x is left in the height
// for toInt to refuse. Both limits are inclusive.
std::pair<int, int> parseSize(const std::string& text) {
    auto x = text.find('x');
    if (x == std::string::npos) throw UsageError("--size takes WxH, e.g. 1200x600");
    int w = toInt(text.substr(0, x), "the width"), h = toInt(text.substr(x + 1), "the height");
    if (w < 100 || h < 100 || w > 20000 || h > 20000) throw UsageError("--size must lie between 100 and 20000 per side");
    return {w, h};
}

void checkDrawnRange(const Record& dso, const std::string& input, std::pair<double, double> range) {
    // The first analog channel's times, or the logic channels' in a record of those only.
    const bool analog = dso.channelCount() > 0;
    const auto tb = analog ? analysis::timeBase(dso, 0) : analysis::logicTimeBase(dso);
    const analysis::SampleRange samples = analysis::samplesBetween(tb, range.first, range.second);
    const std::string name = analog ? dso.ch_list[0] : dso.logic.empty() ? "the record" : dso.logic.names[0];
    // With a start of 0, a dt of 1 ms and 1000 samples the record runs to 0.999 s, the time of
    // sample 999, so 2:3 is refused here with those ends in the message.
    if (samples.size() == 0)
        throw Failure(console::format("%s: %s has no samples between %g s and %g s (it runs from %g s to %g s)",
                                      input.c_str(), name.c_str(), range.first, range.second, tb.start,
                                      tb.time(static_cast<double>(tb.count) - 1)));
    // The plot cannot show a range narrower than this, and shows nothing of
    // one narrower than a sample period.
    if (range.second - range.first < tb.dt || !QCPRange::validRange(range.first, range.second))
        throw Failure(console::format("%s: the range %g s to %g s is narrower than one sample period (%g s)",
                                      input.c_str(), range.first, range.second, tb.dt));
}

// Draws a record in a plot that is never shown and writes its image. Problems become a Failure the
// commands can let through. `range` and `overlays` may be absent, and `announce` is turned off by
// a caller that publishes the file later.
void renderPng(const Record& dso, const std::string& file, int width, int height,
               std::optional<std::pair<double, double>> range, const Overlays* overlays, bool announce) {
    if (const auto why = plot::beyondPlot(dso)) throw Failure(file + ": cannot draw: " + *why);
    QCustomPlot plot;
    plot.resize(width, height);
    if (plot::drawWaveform(plot, dso) != 0) throw Failure(file + ": drawing failed");
    if (range) plot::showTimes(plot, range->first, range->second);
    if (overlays) plot::drawOverlays(plot, overlays->references, overlays->math);
    // A stop must leave as job::Stopped, because the commands catch that type to name the signal;
    // its clause comes first so that the general one cannot turn it into a plain Failure.
    try {
        files::writePng(plot::plotImage(plot, width, height), file);
    } catch (const job::Stopped&) {
        throw;
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
    if (announce) console::line(console::format("Saved image to %s.", file.c_str()));
}

namespace {

// The handler's way to the live StopOnSignal; both pointers are null when there is none. There is
// one set of them, so two objects must not overlap: the end of the inner one would cut off the
// outer. g_signal outlasts the object and keeps the cause.
job::Control* g_control = nullptr;
std::atomic<bool>* g_stopped = nullptr;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void stopOnSignal(int sig) {
    // Lock-free atomic stores only: safe in a signal handler.
    g_signal = sig;
    // g_signal is already set at this point, so code that notices the stop finds its cause. Null
    // pointers are normal here, after the object's end.
    if (g_control) g_control->requestStop(true);
    if (g_stopped) g_stopped->store(true);
}

}  // namespace

// Lives on the heap so that the addresses given to the handler stay put. `scope` refers to
// `control` and is declared after it, so it is destroyed first.
struct StopOnSignal::State {
    job::Control control;
    std::optional<job::Scope> scope;
    std::atomic<bool> stopped{false};
};

// Makes its control the current job's and forgets an earlier signal before the handlers are
// installed; in the other order a signal could arrive with nowhere to record the stop.
StopOnSignal::StopOnSignal() : state_(std::make_unique<State>()) {
    state_->scope.emplace(state_->control);
    g_signal = 0;
    g_control = &state_->control;
    g_stopped = &state_->stopped;
    struct sigaction sa {};
    sa.sa_handler = stopOnSignal;
    sigemptyset(&sa.sa_mask);
    // The first signal of a kind puts its default action back, so a second Ctrl-C ends the program
    // even when the work does not react to the stop.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

StopOnSignal::~StopOnSignal() {
    // The handlers stay (a second signal still ends the program): a signal
    // that comes once the work is done changes nothing, and the command's
    // outcome stands instead of an ending by the signal.
    g_control = nullptr;
    g_stopped = nullptr;
}

// Meaningful only after a signal: with none recorded it also answers with the interrupt.
std::string StopOnSignal::cause() { return g_signal == SIGTERM ? "SIGTERM" : "an interrupt (Ctrl-C)"; }

bool StopOnSignal::signalled() const { return g_signal != 0; }

const std::atomic<bool>& StopOnSignal::stopFlag() const { return state_->stopped; }

// Null when no StopOnSignal is alive, so callers must test it.
const std::atomic<bool>* StopOnSignal::activeFlag() { return g_stopped; }

// Runs `write` with a commit group open, then puts the files in place together. If `write` throws,
// publish is never reached. A stop is looked for once more in between, since a signal may come
// after the last file is finished.
void commitTogether(const std::function<void()>& write) {
    wavefile::CommitGroup group;
    if (const char* n = std::getenv("KORVANE_CLI_STOP_AFTER_FILE")) {
        const long after = std::strtol(n, nullptr, 10);
        // With the variable set to 2, finishing the second file raises SIGINT in this process.
        // raise returns after the handler has run, so the stop is already requested when the
        // callback ends.
        group.onComplete = [after](std::size_t complete) {
            if (static_cast<long>(complete) == after) std::raise(SIGINT);
        };
    }
    write();
    job::throwIfStopped();  // the last moment a stop leaves every target as it was
    try {
        group.publish();
    } catch (const std::bad_alloc&) {
        throw;  // said in words by main
    } catch (const std::exception& e) {
        throw Failure(e.what());
    }
}

// Returns the format id for a folder of records: --format if given, else the first recording
// format, so that list must not be empty. An unknown id gives a null `chosen`, and an image-only
// format is refused as well.
std::string folderFormat(Args& a) {
    std::vector<std::string> ids;
    for (const files::Format* f : files::recordingFormats()) ids.push_back(f->id);
    const std::string format = a.has("--format") ? a.options["--format"] : ids.front();
    const files::Format* chosen = files::formatById(format);
    if (!chosen || !chosen->writesRecords()) throw UsageError("--format is " + files::listed(ids));
    return format;
}

// `why` completes the sentence after the option's name, so each mode words its own reason.
void refuseSingleFiles(const Args& a, const std::string& why) {
    for (const auto& f : files::formats())
        if (!f.cliOption.empty() && a.has(f.cliOption)) throw UsageError(f.cliOption + " " + why);
}

// Passes if `file` ends in one of the extensions. Only the file's letters are lowered, so the
// table must hold lower-case extensions: "OUT.PNG" matches ".png". The name must be longer than
// the extension, which refuses a bare ".png".
void requireExtension(const std::string& what, const std::string& file, const std::vector<std::string>& extensions) {
    auto endsWith = [&](const std::string& ext) {
        if (file.size() <= ext.size()) return false;
        for (std::size_t i = 0; i < ext.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(file[file.size() - ext.size() + i])) != ext[i]) return false;
        return true;
    };
    for (const auto& ext : extensions)
        if (endsWith(ext)) return;
    std::string names;
    // Three entries read ".a, .b or .c".
    for (std::size_t i = 0; i < extensions.size(); ++i)
        names += (i == 0 ? "" : i + 1 == extensions.size() ? " or " : ", ") + extensions[i];
    throw UsageError(what + " writes a " + names + " file: " + file);
}

// Compares each pair once, by name first. Only the folder is resolved, because an output need not
// exist yet; "d/../d/a.csv" and "d/a.csv" then agree. For files that both exist, device and inode
// also catch links under different names.
void requireDistinct(const std::vector<std::pair<std::string, std::string>>& outputs) {
    // The same file by name (the folder resolved) or, when it exists, by identity.
    auto key = [](const std::string& file) {
        const QFileInfo info(QString::fromStdString(file));
        const QString dir = info.absoluteDir().canonicalPath();
        // canonicalPath is empty for a folder that does not exist; the absolute path then stands
        // in, so that two such files are not compared by name alone.
        return (dir.isEmpty() ? info.absoluteFilePath() : dir + "/" + info.fileName()).toStdString();
    };
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            const std::string& a = outputs[i].second;
            const std::string& b = outputs[j].second;
            struct stat sa {}, sb {};
            const bool same = key(a) == key(b) || (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
                                                   sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
            if (same) throw UsageError(outputs[i].first + " and " + outputs[j].first + " name the same file: " + b);
        }
    }
}

// The caller owns the record. If reading throws, it is freed on the way out and the exception
// passes on.
std::unique_ptr<Record> load(const std::string& input) {
    auto record = std::make_unique<Record>();
    frontend::load(*record, input);
    return record;
}

}  // namespace cli
