// Record to folder: every completed capture is saved to one folder, on a writer
// thread of its own behind a queue bounded in bytes, so capturing waits for the
// disk only when the queue is full and no record is ever dropped silently.
// Shared by the window and korvane-cli.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "record/record.h"

namespace recording {

using Clock = std::chrono::system_clock;

// When and what a recorded file holds: the capture's UTC time and its
// sequence number in this recording.
struct Stamp {
    long sequence = 0;
    Clock::time_point captured;
};

// "DS000042_20261215T101530.123Z" (no extension): the sequence in six digits
// and the capture's UTC time in basic ISO 8601 with milliseconds, so names
// sort by time.
std::string baseName(const Stamp& stamp);
// The capture time in extended ISO 8601, "2026-12-15T10:15:30.123Z".
std::string isoTime(Clock::time_point t);

// The stamp a recorded file's name carries (any folder and extension), or
// nothing for a name baseName() did not make.
std::optional<Stamp> stampOf(const std::string& fileName);
// The recorded files of a folder (names baseName() made, ending in the id of
// a format recordings write: files::recordingFormats()), as paths in sequence order.
std::vector<std::string> recordedFiles(const std::string& folder);

// The sequence to start a recording into `folder` with: one past the highest
// DS<6 digits>_ name already there, so a second recording never collides.
long firstFreeSequence(const std::string& folder);

// Writes one record to `path` (complete or not at all); throws on failure.
using SaveFn = std::function<void(const Record&, const std::string& path, const Stamp&)>;

// The save function for a format that writes records (files::formatById).
// The files that keep the instrument carry it and the stamp as attributes; a
// CSV file keeps the instrument's layout, so its stamp is in its name only.
SaveFn saverFor(const std::string& extension, const std::string& model, const std::string& resource);

struct Options {
    std::string folder;
    std::string extension = "h5";                 // a format id of files/formats.h
    std::optional<long> maxRecords;                // stop after this many saved
    std::optional<std::uint64_t> maxBytes;         // stop once this much was written
    std::uint64_t queueBytes = std::uint64_t(1) << 30;  // records held while the disk catches up
};

// What the writer reports, from its own thread.
struct Event {
    enum Kind { Saved, Failed, LimitReached } kind = Saved;
    std::string path;      // the file saved or that failed
    std::string message;   // the failure's text
    long saved = 0;        // files saved so far
    long unsaved = 0;      // Failed: records not saved (the failed one and those queued behind it)
    std::uint64_t bytes = 0;  // bytes written so far
};

class Recorder {
public:
    Recorder(Options options, SaveFn save, std::function<void(const Event&)> onEvent = {});
    // Writes what is queued, then stops the writer thread.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Queues a completed record. Blocks while the queue is full (onWait is
    // called once with the number of records queued when it has to wait).
    // Returns false, without queueing, once recording has stopped (a write
    // failure or a limit) or the record limit is taken up by records already
    // queued: the caller keeps the record and stops capturing.
    bool submit(std::shared_ptr<const Record> record, Clock::time_point captured,
                const std::function<void(std::size_t queued)>& onWait = {});
    // Waits until everything queued is written (after a failure nothing is left queued).
    void drain();

    bool stopped() const;
    long saved() const;
    std::uint64_t bytesWritten() const;
    std::size_t queued() const;
    // The failure that stopped recording, if any.
    std::optional<std::string> failure() const;
    const Options& options() const { return options_; }

    // Memory a record holds, as the queue counts it.
    static std::uint64_t recordBytes(const Record& record);

private:
    struct Item {
        std::shared_ptr<const Record> record;
        Stamp stamp;
        std::uint64_t bytes = 0;
    };
    void run();
    void write(const Item& item);

    Options options_;
    SaveFn save_;
    std::function<void(const Event&)> onEvent_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::uint64_t queuedBytes_ = 0;
    bool writing_ = false;
    bool stopped_ = false;
    bool quit_ = false;
    long nextSequence_ = 1;
    long submitted_ = 0;
    long saved_ = 0;
    std::uint64_t bytes_ = 0;
    std::optional<std::string> failure_;
    std::thread thread_;
};

}  // namespace recording
