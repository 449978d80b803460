// Save and load: the parts the command-line tool shares with the window.
#pragma once

#include <QImage>
#include <QString>

#include <optional>
#include <string>

#include "driver/hdf5file.h"

class Dso;
class QCustomPlot;
struct Record;

namespace files {

// PNG quality for saved plots and screens: zlib level 1. Plots are mostly flat
// colour, so the files grow little while encoding takes a third of the time.
constexpr int kPngQuality = 80;

// The screen image as it is written to a file: the first row at the top on
// every host (a "pi" host keeps the decoded image flipped). Throws when none was decoded.
QImage screenImageForFile(const std::optional<QImage>& im, const std::string& osname);
QImage screenImageForFile(const Dso& dso);

// Writes the image as PNG under the name as given, replacing the target only
// when complete: a failure, or a stop of the job it runs in, leaves it as it
// was. Throws on failure.
void writePng(const QImage& image, const QString& fileName);

// Writes the screen image as PNG under the name as given; throws on failure.
void saveScreenPng(const Dso& dso, const QString& fileName);

// The figure as it stands, rendered as its PNG save renders it (GUI thread).
QImage plotImage(QCustomPlot& plot);

// The CSV save after its dialog: says why when there is nothing to save
// (false), otherwise writes the record under the name as given (true).
// Throws when the file cannot be written.
bool saveRecordCsv(const Record& dso, const std::string& fileName);

// The instrument a record of this driver came from, for the HDF5 file.
hdf5file::Source sourceOf(const Dso& dso);

// The HDF5 save after its dialog: the same checks as the CSV save (false when
// there is nothing to save), then the file under the name as given and one
// line saying so. Throws when the file cannot be written.
bool saveRecordHdf5(const Record& record, const std::string& fileName, const hdf5file::Source& source);

}  // namespace files
