// Saving a record by its file name's extension, the one place every front-end
// (the window, korvane-cli, record to folder) chooses the writer. Loading by
// extension is Record::readRawDataFile, which reads all of these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/hdf5file.h"
#include "record/record.h"

namespace recordfiles {

enum class Format { Csv, Hdf5, Sigrok, Wav };

// The format a name's extension (any case) saves as: .csv, .h5, .sr, .wav.
std::optional<Format> formatOf(const std::string& fileName);
// The extension a format is saved under in a folder of records ("csv", "h5", "sr", "wav").
std::string extensionOf(Format format);

// Writes the record under path in the format its extension names,
// replace-on-complete. The source and extra attributes go where the format
// keeps them (not in CSV, which keeps the instrument's own layout). Prints
// nothing of its own but the writers' lines (CSV's first line and progress, a
// rounded sample rate). Throws std::runtime_error("Failed to save <path>: <reason>").
void save(const std::string& path, const Record& record, const hdf5file::Source& source = {},
          const std::vector<hdf5file::Attribute>& extra = {});

// The instrument an HDF5 or sigrok session file names (empty for others).
hdf5file::Source readSource(const std::string& path);

}  // namespace recordfiles
