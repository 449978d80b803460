// The table of file formats and what is done by it.
#include "files/formats.h"

#include <stdexcept>

#include "driver/console.h"
#include "files/png_file.h"
#include "files/session.h"
#include "files/sr_file.h"
#include "files/wav_file.h"
#include "files/wavefile.h"
#include "files/wavefile_io.h"

namespace files {

namespace {

// The container formats are read by their own libraries; the record is then
// marked with the format's kind, as the text readers mark theirs.
int readContainer(int (*read)(const std::string&, Record&), const char* kind, const std::string& path, Record& record) {
    const int count = read(path, record);
    record.dataType = kind;
    console::line("Plotting waveform...");
    return count;
}

// Fields a row leaves alone keep their null or empty defaults, and that is how a format says what
// it cannot do: no read keeps it out of loading, no write out of saving records. The order of the
// blocks matters too, since it is the order of the lists and filters built from the table, and the
// lookups return the first row that matches.
std::vector<Format> makeTable() {
    std::vector<Format> rows;
    {
        Format f;
        f.id = "csv";
        f.extensions = {".csv"};
        f.label = "CSV";
        f.holds = kAnalog;
        f.read = wavefile::readCsvFile;
        f.readBytes = wavefile::readCsvBytes;
        // A lambda without captures converts to the plain function pointer the field holds. The
        // options are dropped here because this layout has no place for them.
        f.write = [](const std::string& path, const Record& r, const WriteOptions&) { r.writeCsvFile(path); };
        f.menuText = "&As CSV File";
        f.saveFilter = "Fast CSV File(*.CSV)";
        f.proposedName = "DS0001";
        f.loadPattern = "*.CSV";
        f.cliOption = "--csv";
        f.instrumentLayout = true;
        rows.push_back(f);
    }
    {
        Format f;
        f.id = "lsf";
        f.extensions = {".lsf"};
        f.label = "LSF";
        f.holds = kAnalog;
        // This row has readers but no writer, so a ".lsf" name can be loaded while write() refuses
        // it and recordingFormats() passes it over.
        f.read = wavefile::readLsfFile;
        f.readBytes = wavefile::readLsfBytes;
        f.loadPattern = "*.LSF";
        f.instrumentLayout = true;
        rows.push_back(f);
    }
    {
        Format f;
        f.id = "h5";
        f.extensions = {".h5"};
        f.label = "HDF5";
        f.holds = kAnalog | kLogic;
        // The pointer type has no room for the kind, so the lambda fixes both the library's reader
        // and the kind that readContainer stores.
        f.read = [](const std::string& p, Record& r) { return readContainer(hdf5file::read, "h5", p, r); };
        f.readSource = hdf5file::readSource;
        f.write = [](const std::string& path, const Record& r, const WriteOptions& o) {
            hdf5file::write(path, r, o.source, o.extra, o.math);
        };
        f.menuText = "As &HDF5 File";  // "&A" is CSV's and PNG's already
        f.saveFilter = "HDF5 File(*.h5)";
        f.proposedName = "DS0001.h5";
        f.loadPattern = "*.h5";
        f.cliOption = "--h5";
        f.keepsSource = true;
        f.keepsMath = true;
        // Puts this row ahead of CSV in recordingFormats(), although it stands third in the table.
        f.recordingDefault = true;
        rows.push_back(f);
    }
    {
        Format f;
        f.id = "sr";
        f.extensions = {".sr"};
        f.label = "sigrok session";
        f.listLabel = "sigrok";
        f.holds = kAnalog | kLogic;
        f.read = [](const std::string& p, Record& r) { return readContainer(srfile::read, "sr", p, r); };
        f.readSource = srfile::readSource;
        // Computed channels (o.math) are not passed on, which is why keepsMath stays false in this
        // row.
        f.write = [](const std::string& path, const Record& r, const WriteOptions& o) {
            srfile::write(path, r, o.source, o.extra);
        };
        f.menuText = "As &sigrok Session";
        f.saveFilter = "sigrok Session(*.sr)";
        f.proposedName = "DS0001.sr";
        f.loadPattern = "*.sr";
        f.cliOption = "--sr";
        f.keepsSource = true;
        rows.push_back(f);
    }
    {
        Format f;
        f.id = "wav";
        f.extensions = {".wav"};
        f.label = "WAV";
        f.holds = kAnalog;
        f.read = [](const std::string& p, Record& r) { return readContainer(wavaudio::read, "wav", p, r); };
        f.write = [](const std::string& path, const Record& r, const WriteOptions& o) {
            wavaudio::write(path, r, o.source, o.extra);
        };
        f.menuText = "As &WAV File";
        f.saveFilter = "WAV File(*.wav)";
        f.proposedName = "DS0001.wav";
        f.loadPattern = "*.wav";
        f.cliOption = "--wav";
        f.keepsSource = true;
        rows.push_back(f);
    }
    {
        // A session is saved and opened whole by the window's Save session and
        // Open session, so the Load dialog does not offer it; loading one by
        // its name (korvane-cli, Python) reads the record it had on show.
        Format f;
        f.id = "korvane";
        f.extensions = {".korvane"};
        f.label = "Korvane session";
        f.holds = kSession | kAnalog | kLogic;
        f.read = [](const std::string& p, Record& r) { return readContainer(readShownRecord, "korvane", p, r); };
        // With no loadPattern set, loadFilter() skips this row, yet readableExtensions() still
        // names it because read is set.
        f.readSource = readShownSource;
        rows.push_back(f);
    }
    {
        Format f;
        f.id = "png";
        f.extensions = {".png"};
        f.label = "PNG";
        f.holds = kScreenImage;
        // Only the picture writer is set, so both readable() and writesRecords() are false: load()
        // answers -1 for a ".png" name and write() throws.
        f.writeImage = writePng;
        f.menuText = "&As PNG File";
        f.saveFilter = "PNG File(*.png)";
        f.proposedName = "DS0001";
        f.cliOption = "--png";
        rows.push_back(f);
    }
    return rows;
}

// The header list as one bracketed line of quoted entries.
std::string listText(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ", ";
        text += "'" + entries[i] + "'";
    }
    return text + "]";
}

// Whether the record holds waveforms (for a format of logic channels, those
// too) with their header lists; says why not.
bool savable(const Record& record, const Format& format) {
    if (record.ch_list.empty() && !record.logic.empty()) {
        // Returns before the header check below, which concerns analog slots only; a record of
        // logic channels alone has none.
        if (format.holds & kLogic) return true;
        console::line(format.label + " files hold analog channels only, and the record holds logic channels only.");
        return false;
    }
    if (record.ch_list.empty()) {
        console::line("There is no waveform data!");
        return false;
    }
    const std::size_t k = std::min<std::size_t>(record.ch_list.size(), record.info.size());
    for (std::size_t s = 0; s < k; ++s) {
        // One empty header list refuses the whole record, not just its channel.
        if (record.info[s].empty()) {
            console::line("Failed to save data, raw data information is required!");
            return false;
        }
    }
    return true;
}

}  // namespace

bool Format::names(const std::string& fileName) const {
    // The dot is part of the extension, so "scan.CSV" matches ".csv" but "scancsv" does not.
    for (const auto& e : extensions)
        if (wavefile::endsWithNoCase(fileName, e)) return true;
    return false;
}

const std::vector<Format>& formats() {
    // Built once, on the first call, and never changed afterwards. The row pointers given out by
    // formatOf(), formatById() and recordingFormats() therefore stay valid and can be kept.
    static const std::vector<Format> rows = makeTable();
    return rows;
}

const Format* formatOf(const std::string& fileName) {
    for (const auto& f : formats())
        if (f.names(fileName)) return &f;
    return nullptr;
}

const Format* formatById(std::string_view id) {
    for (const auto& f : formats())
        if (f.id == id) return &f;
    return nullptr;
}

std::vector<const Format*> recordingFormats() {
    // Two passes keep the table's order within each group. With the present rows the result is h5,
    // csv, sr, wav.
    std::vector<const Format*> list;
    for (const auto& f : formats())
        if (f.writesRecords() && f.recordingDefault) list.push_back(&f);
    for (const auto& f : formats())
        if (f.writesRecords() && !f.recordingDefault) list.push_back(&f);
    return list;
}

std::string listed(const std::vector<std::string>& words, const std::string& last) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    return text;
}

std::string readableExtensions() {
    std::vector<std::string> names;
    for (const auto& f : formats())
        if (f.readable()) names.insert(names.end(), f.extensions.begin(), f.extensions.end());
    return listed(names);
}

std::string loadFilter() {
    std::string labels, patterns;
    for (const auto& f : formats()) {
        // A row needs both a reader and a pattern to be offered. The present table gives
        // "CSV/LSF/HDF5/sigrok/WAV files (*.CSV *.LSF *.h5 *.sr *.wav);;All files (*.*)".
        if (!f.readable() || f.loadPattern.empty()) continue;
        labels += (labels.empty() ? "" : "/") + (f.listLabel.empty() ? f.label : f.listLabel);
        patterns += (patterns.empty() ? "" : " ") + f.loadPattern;
    }
    return labels + " files (" + patterns + ");;All files (*.*)";
}

int load(const std::string& path, Record& record) {
    // Pinned names must be tried before the table: "FILE.korvane:2" ends in ":2", so no row's
    // extension matches it. This path skips readContainer, hence the same marking and console line
    // here.
    if (const auto pinned = pinnedName(path)) {
        const int count = readPinnedRecord(pinned->path, pinned->number, record);
        record.dataType = "korvane";
        console::line("Plotting waveform...");
        return count;
    }
    const Format* f = formatOf(path);
    if (!f || !f->read) return -1;
    return f->read(path, record);
}

int loadBytes(const std::string& name, std::string_view bytes, Record& record) {
    const Format* f = formatOf(name);
    // Only the CSV and LSF rows set readBytes; a container format's name gives -1 even though
    // load() can read such a file from disk.
    if (!f || !f->readBytes) return -1;
    return f->readBytes(name, bytes, record);
}

hdf5file::Source readSource(const std::string& path) {
    if (const auto pinned = pinnedName(path)) {
        const Session s = describeSession(pinned->path);
        // Pinned records count from 1, so number 2 is pinned[1]. The lower bound is tested first
        // because 0 would index before the start. A number out of range gives an empty source
        // instead of an error.
        return pinned->number >= 1 && pinned->number <= s.pinned.size() ? s.pinned[pinned->number - 1].source
                                                                         : hdf5file::Source{};
    }
    const Format* f = formatOf(path);
    return f && f->readSource ? f->readSource(path) : hdf5file::Source{};
}

void write(const std::string& path, const Record& record, const WriteOptions& options) {
    const Format* f = formatOf(path);
    if (!f || !f->write) {
        std::vector<std::string> names;
        for (const auto& row : formats())
            if (row.writesRecords()) names.push_back(row.extensions.front());
        // Passing ", " as the last separator makes a plain list, so the message ends "none of
        // .csv, .h5, .sr, .wav".
        throw std::runtime_error("Failed to save " + path + ": the name ends in none of " + listed(names, ", "));
    }
    f->write(path, record, options);
}

bool saveRecord(const Record& record, const std::string& fileName, const Format& format, const WriteOptions& options) {
    // A format without a record writer is the caller's mistake and throws, while a record with
    // nothing to save is reported on the console and returns false.
    if (!format.write) throw std::runtime_error("Failed to save " + fileName + ": " + format.label + " files hold no waveforms");
    if (!savable(record, format)) return false;
    if (format.instrumentLayout) {
        const auto& header = record.info[0];
        // The list is appended after formatting, so a percent sign in a header entry is printed as
        // it is. Two entries give "--- 2 ['a', 'b']".
        console::line(console::format("--- %zu ", header.size()) + listText(header));
        // The writer checks every slot, prints line 0 as it writes it, and shows its progress.
        format.write(fileName, record, options);
        return true;
    }
    format.write(fileName, record, options);
    // Comes after the write, so a writer that throws leaves no "Saved" line behind.
    console::line(console::format("Saved waveform to %s.", fileName.c_str()));
    return true;
}

}  // namespace files

// The documented entry points of the record's own files.
int Record::readRawDataFile(const std::string& fileName) { return files::load(fileName, *this); }

int Record::readRawDataBytes(const std::string& fileName, std::string_view bytes) {
    return files::loadBytes(fileName, bytes, *this);
}
