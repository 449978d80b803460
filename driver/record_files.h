// Saving a record or a screen image to a file: what the window, korvane-cli and
// the Python module share.
#pragma once

#include <QImage>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "files/hdf5file.h"

class Dso;
struct Record;

namespace files {

// PNG quality for saved plots and screens: zlib level 1. Plots are mostly flat
// colour, so the files grow little while encoding takes a third of the time.
constexpr int kPngQuality = 80;

// Writes the image as a PNG file. It is encoded in memory first and written
// through the replace-on-complete writer: a save that fails part-way (a full
// disk, the file-size limit) leaves the file it was replacing whole, refuses a
// target that is not a regular file, and reports one error of ours instead of
// the encoder's. Throws std::runtime_error("Failed to save <name>: <reason>");
// a stop of the job it runs in (driver/job.h) before the file is complete
// throws job::Stopped and leaves the target as it was too.
void writePng(const QImage& image, const std::string& fileName);

// The screen image as it is written to a file: the first row at the top on
// every host (a "pi" host keeps the decoded image flipped). Throws when none was decoded.
QImage screenImageForFile(const std::optional<QImage>& im, const std::string& osname);
QImage screenImageForFile(const Dso& dso);

// Writes the screen image as PNG under the name as given; throws on failure.
void saveScreenPng(const Dso& dso, const QString& fileName);

// The CSV save after its dialog: says why when there is nothing to save
// (false), otherwise writes the record under the name as given (true).
// Throws when the file cannot be written.
bool saveRecordCsv(const Record& dso, const std::string& fileName);

// The instrument a record of this driver came from, for the HDF5 file.
hdf5file::Source sourceOf(const Dso& dso);

// The HDF5 save after its dialog: the same checks as the CSV save (false when
// there is nothing to save), then the file under the name as given and one
// line saying so. Math channels computed from the record are written beside
// its channels. Throws when the file cannot be written.
bool saveRecordHdf5(const Record& record, const std::string& fileName, const hdf5file::Source& source,
                    const std::vector<const ValueChannel*>& math = {});

// The same for the other formats saved by extension (.sr, .wav: driver/record_files.h).
bool saveRecordFile(const Record& record, const std::string& fileName, const hdf5file::Source& source);

// The same for the formats other tools open, by the name's extension (.sr,
// .wav; files/record_formats.h).
bool saveRecordFile(const Record& record, const std::string& fileName, const hdf5file::Source& source);

}  // namespace files
