// Session files (.korvane): the record on show, the history's pinned records
// with their labels, the references and the window's settings, in one HDF5
// file that reopens the window as it was left. Each record is laid out as a
// record file is, in a group of its own, so any HDF5 reader gets at the
// samples. The layout is a contract with users: docs/session-layout.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/hdf5file.h"
#include "record/record.h"

namespace files {

struct SessionRecord {
    std::shared_ptr<const Record> record;
    hdf5file::Source source;     // the instrument, when it came from one
    std::string origin;          // "VX2204A at TCPIP0::..." or the path it was loaded from
    std::string label;           // free text
    long sequence = 0;           // its number in the history it came from (0: none)
    std::int64_t arrivedMs = 0;  // arrival, ms since the epoch (UTC)
};

struct SessionReference {
    std::string name;  // as the legend shows it (the file's name)
    std::string path;  // where it was read from (it may have moved since: the record is inside)
    std::shared_ptr<const Record> record;
};

struct Session {
    std::optional<SessionRecord> shown;  // the record on show
    std::vector<SessionRecord> pinned;   // the history's pinned records, oldest first
    std::vector<SessionReference> references;
    std::string state;    // the window's settings as JSON text (views, panels, math, decode, cursors); other readers ignore it
    std::string savedBy;  // filled on reading: the Korvane version that wrote it
};

// The session layout this program writes and the newest it reads.
inline constexpr int kSessionLayout = 1;

// True for names ending in ".korvane" (any case).
bool isSessionName(const std::string& fileName);

// Writes it, replace-on-complete; throws std::runtime_error("Failed to save <path>: <reason>").
void saveSession(const std::string& path, const Session& session);

// Reads it whole; throws std::runtime_error with one line. A session of a newer layout is refused naming both
// Korvane versions (the one that wrote it and this one).
Session openSession(const std::string& path);

// The record on show alone, as a file load gives it: the channel count.
// Throws as openSession does, also for a session with no record on show.
int readShownRecord(const std::string& path, Record& record);

// The instrument the record on show came from (empty when none or unknown).
hdf5file::Source readShownSource(const std::string& path);

// Pinned record `number` (1 for the oldest) with its samples, the others not
// read. Throws as openSession does, also for a number the session does not hold.
SessionRecord readPinnedRecord(const std::string& path, std::size_t number);

// The same into a record, as a file load gives it: the channel count.
int readPinnedRecord(const std::string& path, std::size_t number, Record& record);

// "FILE.korvane:N" names pinned record N (1 for the oldest) of a session,
// unless a file of that whole name exists; every load by name reads it so.
struct PinnedName {
    std::string path;
    std::size_t number = 0;
};
std::optional<PinnedName> pinnedName(const std::string& name);

// What a session holds without its samples: every record's slots are left
// empty and points_num holds its length (for listing a session).
Session describeSession(const std::string& path);

}  // namespace files
