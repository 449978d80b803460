// Saving what the driver holds: its screen image, and the instrument its
// records came from (files/formats.h saves the records).
#pragma once

#include <QImage>
#include <QString>

#include <optional>
#include <string>

#include "files/hdf5file.h"
#include "files/png_file.h"

class Dso;

namespace files {

// The screen image as it is written to a file: the first row at the top on
// every host (a "pi" host keeps the decoded image flipped). Throws when none was decoded.
QImage screenImageForFile(const std::optional<QImage>& im, const std::string& osname);
QImage screenImageForFile(const Dso& dso);

// Writes the screen image as PNG under the name as given; throws on failure.
void saveScreenPng(const Dso& dso, const QString& fileName);

// The instrument a record of this driver came from, for the files that keep it.
hdf5file::Source sourceOf(const Dso& dso);

}  // namespace files
