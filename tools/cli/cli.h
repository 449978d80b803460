// korvane-cli: what every command shares (argument parsing, failures, loading
// a waveform file, connecting to an instrument, rendering and saving).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/history.h"
#include "decode/engine.h"
#include "driver/dso.h"
#include "driver/front_end.h"
#include "files/hdf5file.h"
#include "record/value_channel.h"
#include "render/overlay_traces.h"

#include "driver/job.h"

class QCustomPlot;

namespace cli {

// The size of the window's canvas when it opens.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 400;

// A wrong command line: exit status 2 with the usage text.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A usage error whose one line names the valid choices (a decoder, a channel
// role, an option): exit status 2 without the usage text after it.
struct BadChoice : UsageError {
    using UsageError::UsageError;
};

// A failure that names what failed; the message is the whole stderr line.
using Failure = frontend::Failure;
using frontend::channelNames;
using frontend::resourceFailure;

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    bool has(const std::string& option) const { return options.count(option) != 0; }
};

// Options in `known` take one value each; anything else starting "--" is a usage error.
Args parse(int argc, char** argv, int first, const std::vector<std::string>& known);
int toInt(const std::string& text, const std::string& what);
// A JSON string literal of any text (names from files may hold anything).
std::string jsonString(const std::string& s);
std::array<bool, 4> parseChannels(const std::string& text);
// A comma-separated list of channels as given: numbers or names.
std::vector<std::string> channelList(const std::string& text);
// The channel `text` names in a record read from `file` (its position, or its
// own name), or a Failure "<file>: the <what> holds no X; its channels are A, B".
ChannelChoice channelOf(const Record& record, const std::string& text, const std::string& file,
                        const std::string& what = "file");
// The same for an analog channel only: its slot. `use` says what needs one ("a spectrum").
int analogSlotOf(const Record& record, const std::string& text, const std::string& file, const std::string& use,
                 const std::string& what = "file");
std::pair<int, int> parseSize(const std::string& text);
// --range "T0:T1" in seconds, T0 before T1.
std::pair<double, double> parseTimeRange(const std::string& text);

// What render draws beside the record, as the window does: math channels,
// references (records from files, drawn behind the traces).
struct Overlays {
    std::vector<plot::ReferenceTrace> references;
    std::vector<plot::MathTrace> math;
};
// The reference read from `file`, named by its file name (overlays.cpp).
void addReference(Overlays& o, std::shared_ptr<const Record> reference, const std::string& file);
void addMath(Overlays& o, ValueChannel values);
// Draws the record as the window does (the times of `range` only, when given) into a PNG file.
// Prints "Saved image to FILE." unless `announce` is false (the caller says
// so once the file is in place).
void renderPng(const Record& record, const std::string& file, int width, int height,
               std::optional<std::pair<double, double>> range = std::nullopt, const Overlays* overlays = nullptr,
               bool announce = true);
// Refuses (as measure does) a --range in which slot 0 has no sample, or one
// narrower than a sample period; `input` names the file in the message.
void checkDrawnRange(const Record& record, const std::string& input, std::pair<double, double> range);
// Loads a waveform file the way the Load command does; fails with a clear line.
std::unique_ptr<Record> load(const std::string& input);

// While it lives, SIGINT and SIGTERM ask the calling thread's job to stop
// (abandoning a block: the session is closed right after); the command ends
// with one line and exit status 1, its temporary files removed. A second
// signal ends the program as usual; one after the command's work is done is
// let pass.
class StopOnSignal {
public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
    // "an interrupt (Ctrl-C)" or "SIGTERM": what stopped the command.
    static std::string cause();
    bool signalled() const;
    // Set by the signal: for work that polls a flag of its own (decoding).
    const std::atomic<bool>& stopFlag() const;
    // The flag of the StopOnSignal alive now; nothing when none is.
    static const std::atomic<bool>* activeFlag();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Several outputs of one command replacing their targets together (see
// wavefile::CommitGroup): `write` writes them all, then they are renamed,
// unless a signal came first (job::Stopped, every target as it was).
// KORVANE_CLI_STOP_AFTER_FILE=N acts as a Ctrl-C once the N-th file is
// complete: the seam tests use to stop between the outputs.
void commitTogether(const std::function<void()>& write);

// A usage error unless `file` ends in one of `extensions` (any case).
// --format of a series saved to a folder (a format id that writes records,
// the recording default when not given); a usage error lists the ids.
std::string folderFormat(Args& a);
// A usage error when any one-file option of the table of formats (--csv ...)
// is given: `why` says where the records go instead.
void refuseSingleFiles(const Args& a, const std::string& why);
void requireExtension(const std::string& what, const std::string& file, const std::vector<std::string>& extensions);
// A usage error when two of the outputs name the same file.
void requireDistinct(const std::vector<std::pair<std::string, std::string>>& outputs);

// The commands: each returns the exit status or throws UsageError / Failure.
int cmdList(int argc);
int cmdCapture(int argc, char** argv);
int cmdScreen(int argc, char** argv);
int cmdConvert(int argc, char** argv);
int cmdRender(int argc, char** argv);
int cmdMeasure(int argc, char** argv);  // measure.cpp
// capture --count N --out DIR: a series of captures saved to a folder.
int captureSeries(Args& a, const std::string& resource, const std::array<bool, 4>& ticked, int baud);
int cmdSpectrum(int argc, char** argv);  // spectrum.cpp
int cmdMath(int argc, char** argv);      // math.cpp

// --math "EXPR": the expression over the whole record, named `name`; a refused
// expression fails with "\"EXPR\": <why> at <position>".
ValueChannel computeMath(const Record& record, const std::string& expression, const std::string& name = "M1");
int cmdDecode(int argc, char** argv);    // decode.cpp
// --channel "rx=CH1,tx=CH2", rx=1 or "sda=SDA": decoder roles and the channels
// (numbers or names) that play them.
std::vector<std::pair<std::string, std::string>> parseRoles(const std::string& text);
// The record's channels in those roles (analog ones thresholded, logic ones as
// they are), or a Failure naming the channels the file from `input` has.
void playRoles(decode::Request& request, const std::vector<std::pair<std::string, std::string>>& roles, const Record& record,
               const std::string& input);
int cmdSearch(int argc, char** argv);    // search.cpp
// --session FILE [--keep N] [--budget MB] of capture --count / --until: the
// records of the run kept in a history within the budget (default a quarter
// of the machine's memory), the newest always held; at the end a session the
// window opens, the last record on show and the N records before it pinned.
class RunHistory {
public:
    // Reads the options (a usage error for --keep or --budget without --session).
    RunHistory(Args& a, const std::string& resource);
    ~RunHistory();
    bool wanted() const { return history_ != nullptr; }
    // The session's folder exists: checked before connecting, as --out is, so
    // a long run is not captured only to find nowhere to write it.
    void checkFolder() const;
    // A record of the run, arrived now.
    void add(std::shared_ptr<const Record> record, const Dso& dso);
    // Writes the session: the last record on show, labelled `shownLabel` (and
    // pinned too when that is not empty), the kept ones before it pinned with
    // label(sequence, how many records before the last). Prints "Saved session to FILE (N pinned)."
    void save(const std::string& shownLabel, const std::function<std::string(long sequence, int before)>& label);
    // After a stop by a signal: what the run kept is written all the same, as
    // at the end of a run that found nothing; a second signal stops that write
    // (the file as it was before).
    void saveAfterStop();

private:
    std::unique_ptr<History> history_;
    std::string file_, resource_, origin_;
    hdf5file::Source source_;
    int keep_ = 0;
};

// capture --until CONDITION=ARGUMENT --out DIR: captures until a record holds a hit.
int captureUntil(Args& a, const std::string& resource, const std::array<bool, 4>& ticked, int baud);
// The usage lines of search, one per condition of the table.
std::string searchUsage();

}  // namespace cli
