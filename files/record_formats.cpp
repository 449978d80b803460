// The writers by extension.
#include "files/record_formats.h"

#include <cctype>
#include <stdexcept>

#include "files/sr_file.h"
#include "files/wav_file.h"
#include "files/wavefile_io.h"

namespace recordfiles {

// The extensions are tested one after another and the first match wins. A name that matches none
// gives an empty optional, which save() turns into an error and readSource() into an empty source.
std::optional<Format> formatOf(const std::string& fileName) {
    if (wavefile::endsWithNoCase(fileName, ".csv")) return Format::Csv;
    if (hdf5file::isHdf5Name(fileName)) return Format::Hdf5;
    if (srfile::isSrName(fileName)) return Format::Sigrok;
    if (wavaudio::isWavName(fileName)) return Format::Wav;
    return std::nullopt;
}

std::string extensionOf(Format format) {
    switch (format) {
    case Format::Csv: return "csv";
    case Format::Hdf5: return "h5";
    case Format::Sigrok: return "sr";
    case Format::Wav: return "wav";
    }
    // Every enumerator returns above, so only a value outside the enumeration gets here.
    return "";
}

void save(const std::string& path, const Record& record, const hdf5file::Source& source,
          const std::vector<hdf5file::Attribute>& extra) {
    // The format is settled before any writer is called, so an unsupported name throws without
    // touching the path.
    const auto format = formatOf(path);
    if (!format) throw std::runtime_error("Failed to save " + path + ": the name ends in none of .csv, .h5, .sr, .wav");
    switch (*format) {
    case Format::Csv: record.writeCsvFile(path); return;
    case Format::Hdf5: hdf5file::write(path, record, source, extra); return;
    case Format::Sigrok: srfile::write(path, record, source, extra); return;
    case Format::Wav: wavaudio::write(path, record, source, extra); return;
    }
}

hdf5file::Source readSource(const std::string& path) {
    // An empty optional compares unequal to every Format, so an unknown extension needs no check
    // of its own and ends at the empty source.
    const auto format = formatOf(path);
    if (format == Format::Hdf5) return hdf5file::readSource(path);
    if (format == Format::Sigrok) return srfile::readSource(path);
    return {};
}

}  // namespace recordfiles
