/*
 * Hands the driver's state to the file writers: the decoded screen image goes through
 * hostOrientation() with the host's osname before it is written, and the model and resource name
 * become the source kept with records.
 */
#include "driver/record_files.h"

#include <stdexcept>

#include "driver/dso.h"
#include "driver/screen.h"

namespace files {

QImage screenImageForFile(const std::optional<QImage>& im, const std::string& osname) {
    if (!im) throw std::runtime_error("There is no screen image to save yet.");
    return hostOrientation(*im, osname);
}

QImage screenImageForFile(const Dso& dso) { return screenImageForFile(dso.im, dso.osname); }

void saveScreenPng(const Dso& dso, const QString& fileName) {
    writePng(screenImageForFile(dso), fileName.toStdString());
}

hdf5file::Source sourceOf(const Dso& dso) { return {dso.model, dso.resource_name.value_or("")}; }

}  // namespace files
