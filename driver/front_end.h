// What every front-end without a window (korvane-cli, the Python module) does
// the same way around the driver: list, open, capture, load and save, each
// failure told in the one line users see.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/formats.h"
#include "files/hdf5file.h"

class Dso;
struct Record;

namespace recording {
class Recorder;
}

namespace frontend {

// A failure that names what failed; its text is the whole line for the user.
// The kind lets a front-end raise something a script can catch by type.
struct Failure : std::runtime_error {
    enum class Kind { Other, Timeout, ConnectionLost, RejectedFile };
    explicit Failure(const std::string& text, Kind kind = Kind::Other) : std::runtime_error(text), kind(kind) {}
    Kind kind;
};

// The kind of a driver error: a time-out, a connection that went away, or other.
Failure::Kind kindOf(const std::exception& e);

// "RESOURCE: reason", unless the reason names the resource already.
Failure resourceFailure(const std::string& resource, const std::string& reason,
                        Failure::Kind kind = Failure::Kind::Other);

// The resources the selection window would offer: supported instruments the
// session layer lists, then the port.config entries of the working folder as
// socket names. A listing failure or an entry that cannot be named is told on
// the error console and left out.
std::vector<std::string> listResources();

// Opens the resource as the window would and identifies a supported instrument;
// `timeoutMs` replaces the session's own time-out from the identification on.
std::unique_ptr<Dso> connect(const std::string& resource, int baud, std::optional<int> timeoutMs = std::nullopt);

// Fails when a ticked channel is beyond the instrument's input channels.
void checkChannels(const Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource);

// "CH2", "CH2 and CH3", "CH1, CH2 and CH3".
std::string channelNames(const std::vector<std::string>& names);

// Captures the ticked channels into the driver's record and returns the names
// of those that never became ready ("CH2"); what the others gave is kept.
// Fails when no channel delivered data, saying why. A stop of the calling
// thread's job passes through as job::Stopped, running out of memory as
// std::bad_alloc.
std::vector<std::string> captureChannels(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource);

// A command and its reply for scripts, under the session's line rules: a line
// feed ends the command; the reply (a line) comes without its line feed,
// whatever the transport.
void write(Dso& dso, const std::string& command, const std::string& resource);
std::string query(Dso& dso, const std::string& command, const std::string& resource);

// The payload of a definite-length block, bytes[offset, offset + size).
struct Block {
    std::vector<char> bytes;
    std::size_t offset = 0, size = 0;
};
// Sends a command answered by a definite-length block and reads the block as
// a capture does (text before its "#", such as a waveform header, is dropped;
// a stop of the calling thread's job drains the rest). No copy of the payload.
Block queryBlock(Dso& dso, const std::string& command, const std::string& resource);

// Captures the instrument's screen into dso.im.
void captureScreen(Dso& dso, const std::string& resource);

// Loads a waveform file (any readable format of files/formats.h) into
// `record` the way the Load command does; a missing, unreadable or empty file
// fails with a clear line (kind RejectedFile for a file the readers turn down).
void load(Record& record, const std::string& input);

// The instrument a file names (HDF5 and sigrok session files; empty otherwise).
hdf5file::Source sourceOfFile(const std::string& input);

// Saves the record in the format given (a row of files::formats()), with its
// console lines; fails when there is nothing to save or the file cannot be written.
void save(const Record& record, const std::string& file, const files::Format& format, const hdf5file::Source& source);
// The same in the format the name's extension names; a name of no record
// format fails, listing those there are.
void save(const Record& record, const std::string& file, const hdf5file::Source& source);

// Fails unless `folder` is an existing folder (record to folder writes into one).
void checkFolder(const std::string& folder);

// Record to folder from a script: `count` captures of the ticked channels,
// `interval` seconds apart, each handed whole to `recorder` (no copy), then
// waits until the recorder has written what it was given. `stop` is asked
// during the pauses and before each capture: a series ends after the record
// being captured. A channel that never becomes ready ends it too, after the
// record of the others is handed on. Returns the capture failure that ended
// it, if any; the recorder keeps its own.
std::optional<Failure> recordSeries(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource,
                                    recording::Recorder& recorder, int count, double interval,
                                    const std::function<bool()>& stop);
// The same with each record handed to `keep` first (a history keeps it), and
// to `recorder` when there is one.
std::optional<Failure> recordSeries(Dso& dso, const std::array<bool, 4>& ticked, const std::string& resource,
                                    recording::Recorder* recorder, int count, double interval,
                                    const std::function<bool()>& stop,
                                    const std::function<void(std::shared_ptr<const Record>)>& keep);

}  // namespace frontend
