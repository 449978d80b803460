// PNG images: a saved plot or the instrument's screen.
#pragma once

#include <string>

class QImage;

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

}  // namespace files
