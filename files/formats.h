// The file formats, one row each. Loading and saving by a name's extension go
// through the rows, and every front end offers what they say: the window's file
// dialogs and Save menu, the recording dialog, korvane-cli's options and help,
// the Python module. A new format is its reader/writer file and one row in
// formats.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/hdf5file.h"
#include "record/record.h"
#include "record/value_channel.h"

class QImage;

namespace files {

// What a format's files hold.
enum Holds : unsigned {
    kAnalog = 1u << 0,       // the record's channel slots
    kLogic = 1u << 1,        // logic channels beside them
    kScreenImage = 1u << 2,  // a picture: the plot or the instrument's screen
    kSession = 1u << 3,      // a working session (records, views)
};

// What a writer may keep beside the record; a format without a place for a
// part leaves it out (CSV keeps the instrument's own layout and nothing else).
struct WriteOptions {
    hdf5file::Source source;                 // the instrument
    std::vector<hdf5file::Attribute> extra;  // e.g. a recorded file's capture time
    std::vector<const ValueChannel*> math;   // computed channels
};

struct Format {
    std::string id;                       // "h5": korvane-cli's --format, a recorded file's extension
    std::vector<std::string> extensions;  // ".h5" (any case); the first is the one written
    std::string label;                    // "HDF5": what texts call the format
    std::string listLabel;                // the load dialog's name for it, when not the label ("sigrok")
    unsigned holds = 0;
    // Reads a file into the record: the channel count, or -1 when rejected.
    int (*read)(const std::string& path, Record& record) = nullptr;
    // The same on a file's bytes already in memory; only the text formats have it.
    int (*readBytes)(const std::string& name, std::string_view bytes, Record& record) = nullptr;
    // The instrument a file names (empty when it keeps none).
    hdf5file::Source (*readSource)(const std::string& path) = nullptr;
    // Writes a record, replace-on-complete; throws "Failed to save <path>: <reason>".
    void (*write)(const std::string& path, const Record& record, const WriteOptions& options) = nullptr;
    // Writes a picture, replace-on-complete.
    void (*writeImage)(const QImage& image, const std::string& path) = nullptr;
    // The window: the Save menu entry, the save dialog's filter and proposed
    // name, and the pattern in the load dialog (none: the dialog does not offer it).
    std::string menuText, saveFilter, proposedName, loadPattern;
    std::string cliOption;          // korvane-cli capture's option for one file ("--h5")
    bool instrumentLayout = false;  // the instrument's own layout: the save lists the header and says no "Saved" line
    bool keepsSource = false;       // writes the instrument (WriteOptions::source)
    bool keepsMath = false;         // writes math channels (WriteOptions::math)
    bool recordingDefault = false;  // the recording dialog's first entry, korvane-cli's and Python's default

    bool readable() const { return read != nullptr; }
    bool writesRecords() const { return write != nullptr; }
    // Whether the name ends in one of the extensions (any case).
    bool names(const std::string& fileName) const;
};

// Every row, in the order front ends list them.
const std::vector<Format>& formats();
// The row whose extension the name ends in, or null.
const Format* formatOf(const std::string& fileName);
// The row of an id ("csv"), or null.
const Format* formatById(std::string_view id);
// The formats a record is written in, one file a record (record to folder): the
// default first, then the table's order.
std::vector<const Format*> recordingFormats();

// "a, b or c".
std::string listed(const std::vector<std::string>& words, const std::string& last = " or ");
// The readable formats' extensions as written (".csv, .lsf, .h5, .sr or .wav").
std::string readableExtensions();
// The load dialog's filter: "CSV/LSF/... files (*.CSV *.LSF ...);;All files (*.*)".
std::string loadFilter();

// Reads a file into the record by its name's extension: the channel count,
// -1 for a name of no readable format or a file rejected with a console line.
// "FILE.korvane:N" reads pinned record N of a session (files::pinnedName).
int load(const std::string& path, Record& record);
// The same on a file's bytes in memory (text formats only).
int loadBytes(const std::string& name, std::string_view bytes, Record& record);
// The instrument a file names (HDF5 and sigrok session files; empty for others).
hdf5file::Source readSource(const std::string& path);

// Writes the record under path in the format its extension names,
// replace-on-complete. Prints nothing of its own but the writers' lines (CSV's
// first line and progress, a rounded sample rate). Throws
// std::runtime_error("Failed to save <path>: <reason>"), also for a name of no
// record format.
void write(const std::string& path, const Record& record, const WriteOptions& options = {});

// The save after its dialog, in the format given whatever the name ends in:
// says why when there is nothing to save (false), otherwise writes the file and
// says so (the instrument's layout lists the header first instead; true).
// Throws when the file cannot be written.
bool saveRecord(const Record& record, const std::string& fileName, const Format& format,
                const WriteOptions& options = {});

}  // namespace files
