#include "driver/record_files.h"

#include <QBuffer>

#include <stdexcept>

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/job.h"
#include "driver/screen.h"
#include "files/record_formats.h"
#include "files/wavefile_io.h"

namespace files {

QImage screenImageForFile(const std::optional<QImage>& im, const std::string& osname) {
    if (!im) throw std::runtime_error("There is no screen image to save yet.");
    return hostOrientation(*im, osname);
}

QImage screenImageForFile(const Dso& dso) { return screenImageForFile(dso.im, dso.osname); }

void writePng(const QImage& image, const std::string& fileName) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG", kPngQuality))
        throw std::runtime_error("Failed to save " + fileName + ": the image cannot be encoded as PNG");
    wavefile::ReplacingFile file(fileName);
    file.write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    file.commit();
}

void saveScreenPng(const Dso& dso, const QString& fileName) {
    writePng(screenImageForFile(dso), fileName.toStdString());
}

namespace {
// The header list as one bracketed line of quoted entries.
std::string listText(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ", ";
        text += "'" + entries[i] + "'";
    }
    return text + "]";
}

// Whether the record holds waveforms with their header lists; says why not.
bool savable(const Record& dso) {
    if (dso.ch_list.empty()) {
        console::line("There is no waveform data!");
        return false;
    }
    const std::size_t k = std::min<std::size_t>(dso.ch_list.size(), dso.info.size());
    for (std::size_t s = 0; s < k; ++s) {
        if (dso.info[s].empty()) {
            console::line("Failed to save data, raw data information is required!");
            return false;
        }
    }
    return true;
}
}  // namespace

bool saveRecordCsv(const Record& dso, const std::string& fileName) {
    if (!savable(dso)) return false;
    const auto& header = dso.info[0];
    console::line(console::format("--- %zu ", header.size()) + listText(header));
    // The writer checks every slot, prints line 0 as it writes it, and shows its progress.
    dso.writeCsvFile(fileName);
    return true;
}

hdf5file::Source sourceOf(const Dso& dso) { return {dso.model, dso.resource_name.value_or("")}; }

bool saveRecordHdf5(const Record& record, const std::string& fileName, const hdf5file::Source& source,
                    const std::vector<const ValueChannel*>& math) {
    if (!savable(record)) return false;
    hdf5file::write(fileName, record, source, {}, math);
    console::line(console::format("Saved waveform to %s.", fileName.c_str()));
    return true;
}

bool saveRecordFile(const Record& record, const std::string& fileName, const hdf5file::Source& source) {
    if (!savable(record)) return false;
    recordfiles::save(fileName, record, source);
    console::line(console::format("Saved waveform to %s.", fileName.c_str()));
    return true;
}

}  // namespace files
